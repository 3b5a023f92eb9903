/*
 * Reduces hardware facts to SHA-256 hex digests and prefixes the chosen one with its form.
 * collect_identity asks tpm_identity first and falls back to composite_digest over machine_inputs,
 * so a machine uses just one of the two forms. On the composite side, parse_smbios and
 * normalise_serial turn raw bytes into the fields that are hashed in a fixed order. On the key
 * side, a BCrypt blob is rebuilt as an OpenSSL key and encoded as SubjectPublicKeyInfo, so it ends
 * in the same bit string as the other key forms. Malformed input gives an empty optional rather
 * than an exception, and no state outlives a call.
 */
#include "launcher/hardware/identity.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace launcher::hardware {

namespace {

// The caller must have checked that four bytes exist at `at`. Each byte is widened before the
// shift, because a plain byte would promote to signed int and shifting 0x80 or more by 24 would
// reach the sign bit. Bytes 20 01 00 00 give 0x120, that is 288.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The high half of each byte comes first, so 0xAF gives "AF" or "af". The letter case is part of
// the identity: the composite form asks for upper, the key digests for lower.
std::string hex(std::span<const std::uint8_t> bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// One running SHA-256. Calls append to the same stream without separators, so their order is part
// of the result, and finish() ends it: a second digest needs a new object.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void bytes(std::span<const std::uint8_t> data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Splits the word by shifts, so the stream holds the low byte first whatever the byte order of
  // the host.
  void word(std::uint32_t value) {
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    bytes(le);
  }
  // An ANSI text as UTF-16 units: without a code page to convert from, each
  // byte is one unit of the same value.
  void ansi_text(const std::optional<std::string>& text) {
    // An absent text adds nothing to the stream, not even a marker, exactly as an empty one does.
    if (!text) return;
    for (const char c : *text) {
      // The cast to an unsigned byte keeps values from 0x80 up intact: 0xE9 becomes the unit E9
      // 00, with no sign bits spilling over.
      const std::uint8_t unit[2] = {static_cast<std::uint8_t>(c), 0};
      bytes(unit);
    }
  }
  std::array<std::uint8_t, 32> finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &length);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Digest digest;
  digest.bytes(bytes);
  const auto out = digest.finish();
  return hex(out, false);
}

// The digest of a key's public-key bit string, through its DER
// SubjectPublicKeyInfo.
std::optional<std::string> key_digest(EVP_PKEY* key) {
  // Encodes the key and hands the result to public_key_info_digest, so a key built from a blob
  // takes the same path as one that arrived as DER.
  if (key == nullptr) return std::nullopt;
  // Starting from null makes i2d_PUBKEY allocate the buffer, which this function then owns and
  // frees once the digest has been taken.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return std::nullopt;
  auto digest = public_key_info_digest(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return digest;
}

// Builds a public key of the named type from parameters. The parameters stay the caller's, as does
// all they point to, so both must live until this returns.
std::optional<std::string> key_from_params(const char* type, const OSSL_PARAM* params) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  // The steps rely on short-circuit order: a context that could not be created is not passed on to
  // the init call, and `key` is only used after the import succeeded.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
    return std::nullopt;
  }
  auto digest = key_digest(key);
  EVP_PKEY_free(key);
  return digest;
}

}  // namespace

std::optional<std::string> smbios_string(std::span<const std::uint8_t> data, std::size_t start, std::size_t length,
                                         std::uint8_t number) {
  if (number == 0) return std::nullopt;
  // Strings follow the formatted area directly, each closed by a zero byte. With an 8-byte area
  // followed by "one" and "two", number 2 skips from 8 to 12 and returns bytes 12 to 14; number 3
  // finds a zero at 16 and gives nothing.
  std::size_t at = start + length;
  for (std::uint8_t index = 1; at < data.size(); ++index) {
    std::size_t end = at;
    while (end < data.size() && data[end] != 0) ++end;
    if (end == at) return std::nullopt;  // the empty string ends the set
    if (index == number) return std::string(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(end));
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<FirmwareFields> parse_smbios(std::span<const std::uint8_t> raw) {
  if (raw.size() < 8) return std::nullopt;
  const std::size_t declared = le32(raw, 4);
  // The smaller of the declared and the actual size bounds all later reads, so trailing bytes are
  // ignored and a short table is read only as far as it goes.
  const auto data = raw.subspan(8, std::min<std::size_t>(raw.size() - 8, declared));
  FirmwareFields fields;
  std::size_t at = 0;
  // `at` never passes the end of `data`, since it only moves to `next + 2` after `next + 1` was
  // found inside; the unsigned subtraction therefore cannot wrap.
  while (data.size() - at >= 4) {
    const std::uint8_t type = data[at];
    const std::size_t length = data[at + 1];
    // A length below 4 would not even cover the structure's own header. Type 127 with length 4 is
    // the end marker, and a formatted area running past the data stops the walk with the fields
    // found so far kept.
    if (length < 4 || (type == 127 && length == 4) || at + length > data.size()) break;
    // Unchecked against the structure's length, so each use first tests that its offset lies
    // inside: offset 7 needs a length of at least 8.
    const auto field = [&](std::size_t offset) { return data[at + offset]; };
    // Assigned for each matching structure, so the last one wins, even when its string is missing
    // and clears an earlier value. The UUID differs: a later structure shorter than 24 bytes (8
    // plus 16) leaves the earlier UUID in place.
    if (type == 1 && length >= 8) fields.system_serial = smbios_string(data, at, length, field(7));
    if (type == 1 && length >= 24) {
      std::array<std::uint8_t, 16> uuid{};
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at + 8), 16, uuid.begin());
      fields.uuid = uuid;
    }
    if (type == 2 && length >= 8) fields.board_serial = smbios_string(data, at, length, field(7));
    if (type == 3 && length >= 7) fields.enclosure_version = smbios_string(data, at, length, field(6));
    // The string set ends at the first pair of zero bytes after the formatted area.
    std::size_t next = at + length;
    while (next + 1 < data.size() && !(data[next] == 0 && data[next + 1] == 0)) ++next;
    // Without a closing pair of zeros there is no reliable start for another structure, so the
    // walk ends here.
    if (next + 1 >= data.size()) break;
    at = next + 2;
  }
  return fields;
}

std::optional<std::string> normalise_serial(std::string_view reported) {
  // Decoded to code points, each invalid sequence as U+FFFD.
  std::u32string points;
  for (std::size_t i = 0; i < reported.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(reported[i + k]); };
    const unsigned char b = byte(0);
    // The number of continuation bytes the lead byte announces, with 4 standing for a byte that
    // cannot lead. Leaving out 0xC0 and 0xC1 already rules out overlong two-byte forms.
    const std::size_t extra = b < 0x80 ? 0 : b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 4;
    bool valid = extra < 4 && i + extra < reported.size();
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes. For C3 A9 that is 3, then 3 << 6 | 0x29 = 0xE9.
    char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (std::size_t k = 1; valid && k <= extra; ++k) {
      if ((byte(k) & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (byte(k) & 0x3F);
    }
    // Well-formed bytes can still encode a value UTF-8 forbids: an overlong form, one above
    // 0x10FFFF, or a surrogate.
    if (valid && ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                  (cp >= 0xD800 && cp <= 0xDFFF))) {
      valid = false;
    }
    points.push_back(valid ? cp : U'\uFFFD');
    // After an invalid sequence only one byte is skipped, so a valid character right behind a
    // broken lead byte is still read.
    i += valid ? extra + 1 : 1;
  }
  const auto space = [](char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  while (!points.empty() && space(points.back())) points.pop_back();
  std::size_t first = 0;
  while (first < points.size() && space(points[first])) ++first;
  // A serial of nothing but white space counts as absent and so adds no disk entry to the
  // composite stream.
  if (first == points.size()) return std::nullopt;
  std::string out;
  for (std::size_t i = first; i < points.size(); ++i) {
    // Upper case lies 0x20 below in both ranges: 0xE9 becomes 0xC9. 0xF7 is the division sign, not
    // a letter, and 0xDF and 0xFF stay as they are because their capitals are not at that
    // distance.
    char32_t c = points[i];
    // Serials are ASCII in practice; Latin-1 letters are raised too.
    if ((c >= U'a' && c <= U'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) c -= 0x20;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Any change to the order, the tags or the encoding of a field here gives every machine on this
// form a new identity.
std::string composite_digest(const CompositeInputs& inputs) {
  Digest digest;
  digest.word(kFirmwareTag);
  static constexpr std::array<std::uint8_t, 16> kNoUuid{};
  if (inputs.firmware) {
    digest.ansi_text(inputs.firmware->system_serial);
    digest.bytes(inputs.firmware->uuid.value_or(kNoUuid));
    digest.ansi_text(inputs.firmware->board_serial);
    digest.ansi_text(inputs.firmware->enclosure_version);
  } else {
    // Gives the same bytes as firmware whose fields are all absent, so an unreadable table and an
    // empty one hash alike.
    digest.bytes(kNoUuid);
  }
  digest.word(kDiskSectionTag);
  // Works on a copy, since the inputs are const. Sorting makes discovery order irrelevant and
  // brings repeats together, which unique needs: ZZ, A, ZZ, AB becomes A, AB, ZZ.
  auto serials = inputs.disk_serials;
  std::ranges::sort(serials);  // by bytes, a prefix first
  serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
  for (const auto& serial : serials) {
    digest.word(kDiskTag);
    // Disk serials go in as their UTF-8 bytes, unlike the firmware texts, which are widened to two
    // bytes each.
    digest.bytes(std::span(reinterpret_cast<const std::uint8_t*>(serial.data()), serial.size()));
  }
  digest.word(kProcessorTag);
  for (const auto w : {inputs.processor.eax, inputs.processor.ebx, inputs.processor.ecx, inputs.processor.edx,
                       inputs.processor.extended_ecx}) {
    digest.word(w);
  }
  const auto out = digest.finish();
  return hex(out, true);
}

std::optional<std::string> public_key_info_digest(std::span<const std::uint8_t> der) {
  // d2i moves the pointer it is given, hence the separate variable.
  const unsigned char* p = der.data();
  std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> info(
      d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())), &X509_PUBKEY_free);
  if (!info) return std::nullopt;
  // `key` will point into `info`, which keeps ownership, so the bytes must be hashed before `info`
  // goes out of scope.
  const unsigned char* key = nullptr;
  int length = 0;
  if (X509_PUBKEY_get0_param(nullptr, &key, &length, nullptr, info.get()) != 1 || key == nullptr || length <= 0) {
    return std::nullopt;
  }
  return sha256_hex(std::span<const std::uint8_t>(key, static_cast<std::size_t>(length)));
}

std::optional<std::string> certificate_key_digest(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                           &X509_free);
  if (!certificate) return std::nullopt;
  // This is the content of the same bit string that public_key_info_digest reads, without the
  // algorithm identifier around it, which is why both give one digest.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(certificate.get());
  if (bits == nullptr || bits->data == nullptr || bits->length <= 0) return std::nullopt;
  return sha256_hex(std::span<const std::uint8_t>(bits->data, static_cast<std::size_t>(bits->length)));
}

std::optional<std::string> rsa_blob_digest(std::span<const std::uint8_t> blob) {
  // BCRYPT_RSAKEY_BLOB: magic "RSA1", bit length, exponent, modulus, prime
  // sizes; then the exponent and the modulus, big endian.
  if (blob.size() < 24 || le32(blob, 0) != 0x31415352) return std::nullopt;
  const std::size_t exponent = le32(blob, 8);
  const std::size_t modulus = le32(blob, 12);
  // The order of the tests matters: the exponent is known to fit before its size is subtracted, so
  // the last subtraction cannot wrap. A 3-byte exponent and a 256-byte modulus need 24 + 3 + 256 =
  // 283 bytes.
  if (exponent == 0 || modulus == 0 || blob.size() - 24 < exponent || blob.size() - 24 - exponent < modulus) {
    return std::nullopt;
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_bin2bn(blob.data() + 24, static_cast<int>(exponent), nullptr), &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
      BN_bin2bn(blob.data() + 24 + exponent, static_cast<int>(modulus), nullptr), &BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  // The builder keeps references to the numbers, so `e` and `n` must stay alive until the
  // parameters are produced below.
  if (!e || !n || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return std::nullopt;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), &OSSL_PARAM_free);
  if (!params) return std::nullopt;
  return key_from_params("RSA", params.get());
}

std::optional<std::string> ecc_blob_digest(std::span<const std::uint8_t> blob) {
  // BCRYPT_ECCKEY_BLOB: a magic naming the curve, the coordinate size, then X and Y.
  if (blob.size() < 8) return std::nullopt;
  const char* curve = nullptr;
  // The magics are ASCII read as little endian: the bytes 45 43 4B 31 spell ECK1 and give
  // 0x314B4345. The key-agreement and signature variants of a curve share a case, so the intended
  // use does not alter the digest.
  switch (le32(blob, 0)) {
    case 0x314B4345:  // ECK1
    case 0x31534345:  // ECS1
      curve = "P-256";
      break;
    case 0x334B4345:  // ECK3
    case 0x33534345:  // ECS3
      curve = "P-384";
      break;
    case 0x354B4345:  // ECK5
    case 0x35534345:  // ECS5
      curve = "P-521";
      break;
    default:
      return std::nullopt;
  }
  const std::size_t size = le32(blob, 4);
  // Dividing the remaining bytes by two avoids doubling a size taken from the blob before it is
  // known to fit.
  if (size == 0 || (blob.size() - 8) / 2 < size) return std::nullopt;
  // 0x04 marks an uncompressed point, which the blob leaves out. For P-256 the result is 1 + 32 +
  // 32 = 65 bytes.
  std::vector<std::uint8_t> point{0x04};
  point.insert(point.end(), blob.begin() + 8, blob.begin() + 8 + static_cast<std::ptrdiff_t>(2 * size));
  // These entries point at `curve` and `point` rather than copying them, so `point` must not be
  // resized or destroyed before the call below returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  return key_from_params("EC", params);
}

std::optional<std::string> collect_identity() {
  // The prefix tells the forms apart. The TPM digest takes precedence, so a machine whose TPM key
  // becomes readable changes from "1|1|" to "1|2|" and gets a different identity.
  if (auto tpm = tpm_identity()) return "1|2|" + *tpm;
  return "1|1|" + composite_digest(machine_inputs());
}

}  // namespace launcher::hardware
