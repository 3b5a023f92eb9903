/*
 * Checks the identity code against inputs assembled byte by byte here: SMBIOS tables, serials, the
 * composite stream and three encodings of freshly generated keys. The small builders at the top
 * produce tables that parse_smbios accepts, and the tests then vary one detail at a time. Expected
 * composite digests come from a separately built stream or a fixed literal, not from the code
 * under test. The last two tests read the real machine, so they compare runs with each other and
 * check the shape of the result rather than exact values.
 */
#include "launcher/hardware/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sched.h>

#include <memory>
#include <thread>

namespace launcher::hardware {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, the order in which the table header, the section tags and the blob headers are
// read.
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One SMBIOS structure: type, formatted area (after the 4-byte header) and strings.
Bytes structure(std::uint8_t type, Bytes formatted, const std::vector<std::string>& strings) {
  // The length byte counts the 4-byte header too, so an empty formatted area gives length 4, as
  // the end marker of type 127 needs. The two zeros after it are the handle, which the parser does
  // not read.
  Bytes out{type, static_cast<std::uint8_t>(4 + formatted.size()), 0, 0};
  out.insert(out.end(), formatted.begin(), formatted.end());
  for (const auto& s : strings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  // A structure without strings still has to end in two zero bytes. With strings, the last one's
  // own terminator supplies the first of the pair.
  if (strings.empty()) out.push_back(0);
  out.push_back(0);
  return out;
}

Bytes table(const std::vector<Bytes>& structures) {
  Bytes data;
  for (const auto& s : structures) data.insert(data.end(), s.begin(), s.end());
  // The declared length written next matches the data exactly; a test that wants a mismatch
  // patches it afterwards.
  Bytes raw{0, 3, 4, 0};
  put32(raw, static_cast<std::uint32_t>(data.size()));
  raw.insert(raw.end(), data.begin(), data.end());
  return raw;
}

// With the header the structure is 8 bytes long without a UUID, just enough for the serial's
// number at offset 7, and 24 bytes with one.
Bytes type1(std::uint8_t serial, bool uuid) {
  // manufacturer, product, version (string numbers), serial, then the UUID.
  Bytes formatted{1, 2, 3, serial};
  if (uuid) {
    for (std::uint8_t i = 0; i < 16; ++i) formatted.push_back(static_cast<std::uint8_t>(0xA0 + i));
  }
  return formatted;
}

// Hashes in one call and formats on its own, so it shares neither the digest class nor the hex
// routine with the code under test.
std::string hex_sha256(const Bytes& bytes) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  std::string text;
  for (unsigned i = 0; i < n; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", out[i]);
    text += two;
  }
  return text;
}

TEST(Smbios, TheLastStructureOfATypeWinsAndShortOnesGiveLess) {
  const auto fields = parse_smbios(table({
      structure(1, type1(4, true), {"Maker", "Model", "v1", "SYS-1"}),
      structure(2, {1, 2, 3, 1}, {"BOARD-1"}),
      structure(1, type1(1, false), {"SYS-2"}),  // 20 bytes long: a serial, no UUID
      structure(3, {1, 2}, {"short"}),           // 6 bytes long: no version
      structure(3, {1, 2, 1}, {"CHASSIS-V"}),    // 7 bytes long: version string 1
      structure(127, {}, {}),
      structure(2, {1, 2, 3, 1}, {"AFTER-THE-END"}),
  }));
  ASSERT_TRUE(fields);
  // The second type 1 structure replaces the serial but is too short to carry a UUID, so the first
  // one's UUID must survive beside it.
  EXPECT_EQ(fields->system_serial, "SYS-2");
  ASSERT_TRUE(fields->uuid);
  // The first and last bytes together show that all 16 were taken from offset 8 in order, since
  // the builder counts up from 0xA0.
  EXPECT_EQ((*fields->uuid)[0], 0xA0);
  EXPECT_EQ((*fields->uuid)[15], 0xAF);
  // The board structure placed after type 127 must not be reached, or this would be AFTER-THE-END.
  EXPECT_EQ(fields->board_serial, "BOARD-1");
  EXPECT_EQ(fields->enclosure_version, "CHASSIS-V");
}

TEST(Smbios, StringsByNumber) {
  // The 8 passed below is this structure's formatted length, 4 + 4, so the strings start at offset
  // 8. The string number stored inside it plays no part here.
  const auto data = structure(2, {1, 2, 3, 2}, {"one", "two"});
  struct Case {
    std::uint8_t number;
    std::optional<std::string> value;
  };
  for (const auto& c : std::vector<Case>{{0, std::nullopt}, {1, "one"}, {2, "two"}, {3, std::nullopt}}) {
    EXPECT_EQ(smbios_string(data, 0, 8, c.number), c.value) << int(c.number);
  }
  // A later structure without the string, and a table too short for its header.
  const auto none = parse_smbios(table({structure(2, {1, 2, 3, 1}, {"X"}), structure(2, {1, 2, 3, 0}, {})}));
  ASSERT_TRUE(none);
  // The later board structure refers to string 0, and that absence replaces the earlier X.
  EXPECT_EQ(none->board_serial, std::nullopt);
  EXPECT_FALSE(parse_smbios(Bytes{0, 3, 4, 0, 0, 0, 0}));
  // A structure running past the table's declared end is not read.
  auto cut = table({structure(1, type1(1, true), {"SYS"})});
  // Lowers the declared length from 29 to 10 while leaving the bytes in place. The 24-byte
  // structure no longer fits, so parsing succeeds with empty fields instead of failing.
  cut[4] = 10;
  EXPECT_EQ(parse_smbios(cut)->system_serial, std::nullopt);
}

TEST(DiskSerial, NormalisedAsTheIdentityHashesIt) {
  struct Case {
    std::string reported;
    std::optional<std::string> serial;
  };
  // Covers trimming with raised case, the two ways to end up empty, an invalid byte turned into
  // U+FFFD (EF BF BD), and a two-byte letter raised from 0xE9 to 0xC9.
  for (const auto& c : std::vector<Case>{{"  wd-abc123 \n", "WD-ABC123"},
                                         {"\t\t", std::nullopt},
                                         {"", std::nullopt},
                                         {"s\xff" "n", "S\xef\xbf\xbdN"},
                                         {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"}}) {
    EXPECT_EQ(normalise_serial(c.reported), c.serial) << c.reported;
  }
}

TEST(CompositeIdentity, TheStreamInItsOrder) {
  CompositeInputs inputs;
  FirmwareFields firmware;
  firmware.system_serial = "S1";
  firmware.board_serial = "B";
  firmware.enclosure_version = std::nullopt;
  inputs.firmware = firmware;
  // Unsorted, with a repeat and with one serial that is a prefix of another, so sorting, removal
  // of repeats and prefix order all affect the result.
  inputs.disk_serials = {"ZZ", "A", "ZZ", "AB"};
  inputs.processor = {0x000906EA, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF, 0x00000121};
  Bytes stream;
  put32(stream, kFirmwareTag);
  // Firmware texts are two bytes per character here, while the disk serials below go in as single
  // bytes. The absent enclosure version has no counterpart in this stream at all.
  for (const char* s = "S1"; *s; ++s) stream.insert(stream.end(), {static_cast<std::uint8_t>(*s), 0});
  stream.insert(stream.end(), 16, 0);  // no UUID
  stream.insert(stream.end(), {'B', 0});
  put32(stream, kDiskSectionTag);
  // Each serial left after sorting gets its own tag, so three tags follow the section tag although
  // four serials were given.
  for (const std::string serial : {"A", "AB", "ZZ"}) {
    put32(stream, kDiskTag);
    stream.insert(stream.end(), serial.begin(), serial.end());
  }
  put32(stream, kProcessorTag);
  for (const auto w : {0x000906EAu, 0x00100800u, 0x7FFAFBFFu, 0xBFEBFBFFu, 0x00000121u}) put32(stream, w);
  EXPECT_EQ(composite_digest(inputs), hex_sha256(stream));
}

TEST(CompositeIdentity, TheSectionTagsAreFrozen) {
  // A machine with nothing readable: T1, 16 zero bytes, T2, T4 and the processor words.
  CompositeInputs nothing;
  nothing.processor = {1, 2, 3, 4, 0};
  // The previous test builds its stream from the same constants as the code, so it would still
  // pass if a tag changed. This literal would not match then, and it should not be updated to fit.
  EXPECT_EQ(composite_digest(nothing), "45B74CCF15882ABBAC67DCAB84A89601B04AA944EB516AD22E9E73BE9BD7A49B");
}

// A key pair's certificate, SubjectPublicKeyInfo and BCrypt blob agree.
struct KeyForms {
  // Each holds a digest, or the text "none" when that form was refused.
  std::string certificate, info, blob;
};

// Makes a throwaway self-signed certificate around the key, then passes all three encodings
// through their own entry points. The key stays the caller's; `rsa` only selects which blob reader
// is used.
KeyForms forms_of(EVP_PKEY* key, const Bytes& blob, bool rsa) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  // Signing comes after the fields are set, because the signature covers them.
  X509_sign(cert.get(), key, EVP_sha256());
  unsigned char* der = nullptr;
  const int cert_length = i2d_X509(cert.get(), &der);
  Bytes cert_bytes(der, der + cert_length);
  OPENSSL_free(der);
  // i2d allocates only when handed a null pointer; otherwise it would write through the one just
  // freed.
  der = nullptr;
  const int info_length = i2d_PUBKEY(key, &der);
  Bytes info_bytes(der, der + info_length);
  OPENSSL_free(der);
  return {certificate_key_digest(cert_bytes).value_or("none"), public_key_info_digest(info_bytes).value_or("none"),
          (rsa ? rsa_blob_digest(blob) : ecc_blob_digest(blob)).value_or("none")};
}

TEST(TpmKeyDigest, OneKeyGivesOneDigestAsCertificateInfoOrBlob) {
  {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
    // Null pointers make OpenSSL allocate the numbers, which is why they are freed below once
    // copied into the blob.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    Bytes blob;
    put32(blob, 0x31415352);  // "RSA1"
    put32(blob, 2048);
    // The header gives the exponent's size before the modulus's, and the bytes follow in that same
    // order. The two zeros after them fill the prime sizes, which a public key does not have.
    put32(blob, static_cast<std::uint32_t>(BN_num_bytes(e)));
    put32(blob, static_cast<std::uint32_t>(BN_num_bytes(n)));
    put32(blob, 0);
    put32(blob, 0);
    Bytes part(static_cast<std::size_t>(BN_num_bytes(e)));
    BN_bn2bin(e, part.data());
    blob.insert(blob.end(), part.begin(), part.end());
    part.assign(static_cast<std::size_t>(BN_num_bytes(n)), 0);
    BN_bn2bin(n, part.data());
    blob.insert(blob.end(), part.begin(), part.end());
    BN_free(n);
    BN_free(e);
    const auto forms = forms_of(key.get(), blob, true);
    // Without this check three refusals would pass as equal, since each would read "none".
    EXPECT_EQ(forms.certificate.size(), 64u);
    EXPECT_EQ(forms.info, forms.certificate);
    EXPECT_EQ(forms.blob, forms.certificate);
    // Only the magic is damaged, so the refusal cannot come from the sizes or the key bytes.
    blob[0] = 'X';
    EXPECT_EQ(rsa_blob_digest(blob), std::nullopt);
  }
  {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    unsigned char point[65];
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
    ASSERT_EQ(length, 65u);
    Bytes blob;
    put32(blob, 0x31534345);  // "ECS1"
    put32(blob, 32);
    // Skips the leading 0x04 of the 65-byte point, as the blob carries just X and Y, 32 bytes
    // each.
    blob.insert(blob.end(), point + 1, point + 65);
    const auto forms = forms_of(key.get(), blob, false);
    EXPECT_EQ(forms.certificate.size(), 64u);
    EXPECT_EQ(forms.info, forms.certificate);
    EXPECT_EQ(forms.blob, forms.certificate);
    // Only lengthens the blob; the four assignments that follow overwrite the magic at the front
    // with one that names no known curve.
    put32(blob, 0);
    blob[0] = 0x45;  // another magic
    blob[1] = 0x43;
    blob[2] = 0x4B;
    blob[3] = 0x39;
    EXPECT_EQ(ecc_blob_digest(blob), std::nullopt);
  }
  EXPECT_EQ(certificate_key_digest(Bytes{1, 2, 3}), std::nullopt);
}

TEST(ProcessorWords, AgreeOnEveryCore) {
  // hardware_concurrency may return 0, and the floor of 1 keeps `cores - 1` from wrapping. On a
  // single core both rounds use core 0.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<ProcessorWords> seen;
  for (unsigned core : {0u, cores - 1}) {
    // The affinity applies to the calling thread, so a separate one is pinned and the test's own
    // thread is left alone. Joining at once means `seen` is never touched by two threads together.
    std::thread([&seen, core] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(core, &set);
      sched_setaffinity(0, sizeof set, &set);
      seen.push_back(processor_words());
    }).join();
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].ebx, seen[1].ebx);
  EXPECT_EQ(seen[0].eax, seen[1].eax);
  // Equal values alone could come from both rounds running on one core, so the cleared top byte is
  // checked directly.
  EXPECT_EQ(seen[0].ebx >> 24, 0u);
}

TEST(CollectIdentity, TheCompositeFormHere) {
  const auto identity = collect_identity();
  ASSERT_TRUE(identity);
  // Four characters of prefix and 64 digits. This holds without root as well, because unreadable
  // sources shorten the hashed stream and not the digest.
  EXPECT_EQ(identity->size(), 68u);
  EXPECT_TRUE(identity->starts_with("1|1|"));
  // Everything is read again for the second call, so this also shows that the sources give the
  // same answer twice.
  EXPECT_EQ(collect_identity(), identity);
}

}  // namespace
}  // namespace launcher::hardware
