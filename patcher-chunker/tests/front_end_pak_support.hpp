#pragma once
// A pak writer for the front-end tests: entries (record in front of the
// data), the index of every version (plain or AES-256 encrypted), the
// footer of each version, and the PFS container around a pak.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "patcher-chunker/tests/front_end_support.hpp"

namespace patcher_chunker::front_end_test {

inline std::string test_pak_key() { return std::string("0123456789abcdef0123456789ABCDEF"); }

struct PakEntry {
  std::string name = "Content/file.bin";
  std::uint64_t data_len = 1500;
  bool compressed = false;  // two blocks whose largest end is data_len
  bool encrypted = false;   // flags byte; encrypted data is stored in 16-byte units
  bool full_record = false; // versions 10 to 12: listed as a full record, not encoded
  std::uint64_t gap_after = 0;
};

struct PakSpec {
  std::uint32_t version = 8;
  bool narrow_method = false;  // version 8 with four method names: 8-bit compression field
  bool encrypt_index = false;
  std::string key = test_pak_key();
  std::uint64_t lead = 0;  // bytes in front of the first entry
  std::vector<PakEntry> entries = {PakEntry{}, PakEntry{"Content/b.bin", 2400}};
  bool reverse_index = false;  // list the entries in the index in reverse order
  std::optional<Bytes> raw_index;  // written (and hashed) instead of the built index
};

struct PakFile {
  Bytes bytes;
  std::vector<std::uint64_t> record_at;
  std::vector<std::uint64_t> data_end;
  std::uint64_t index_at = 0;
  std::uint64_t index_len = 0;
  std::uint64_t footer_at = 0;
};

inline std::uint64_t round_16(std::uint64_t v) { return (v + 15) / 16 * 16; }

inline void put_pak_string(Bytes& out, std::string_view text) {
  if (text.empty()) {
    put_le<std::int32_t>(out, 0);
    return;
  }
  put_le<std::int32_t>(out, std::int32_t(text.size() + 1));
  put_text(out, text);
  out.push_back(0);
}

inline void put_pak_utf16(Bytes& out, const std::u16string& text) {
  put_le<std::int32_t>(out, -std::int32_t(text.size() + 1));
  for (char16_t unit : text) put_le<std::uint16_t>(out, std::uint16_t(unit));
  put_le<std::uint16_t>(out, 0);
}

inline bool wide_method(const PakSpec& s) { return !(s.version == 8 && s.narrow_method); }

inline std::uint64_t data_size(const PakEntry& e) {
  return !e.compressed && e.encrypted ? round_16(e.data_len) : e.data_len;
}

// The entry record as stored in front of the data and in a flat index.
inline Bytes entry_record(std::uint64_t offset, const PakEntry& e, bool wide) {
  Bytes out;
  put_le<std::uint64_t>(out, offset);
  put_le<std::uint64_t>(out, e.data_len);
  put_le<std::uint64_t>(out, e.compressed ? e.data_len * 3 : e.data_len);
  if (wide) {
    put_le<std::uint32_t>(out, e.compressed ? 1 : 0);
  } else {
    out.push_back(e.compressed ? 1 : 0);
  }
  out.resize(out.size() + 20, 0x11);
  if (e.compressed) {
    const std::uint64_t half = e.data_len / 2;
    put_le<std::uint32_t>(out, 2);
    // Listed out of order: the largest end, not the last, is the data size.
    put_le<std::uint64_t>(out, half);
    put_le<std::uint64_t>(out, e.data_len);
    put_le<std::uint64_t>(out, 0);
    put_le<std::uint64_t>(out, half);
  }
  out.push_back(e.encrypted ? 1 : 0);
  put_le<std::uint32_t>(out, 65536);
  return out;
}

// An encoded entry of versions 10 to 12 (32-bit offset and sizes).
inline Bytes encoded_entry(std::uint64_t offset, const PakEntry& e) {
  Bytes out;
  std::uint32_t w = 0x3F & 16;  // block size code
  const std::uint32_t blocks = e.compressed ? 2 : 0;
  w |= blocks << 6;
  w |= (e.encrypted ? 1u : 0u) << 22;
  w |= (e.compressed ? 1u : 0u) << 23;
  w |= 7u << 29;  // stored size, uncompressed size and offset in 32 bits
  put_le<std::uint32_t>(out, w);
  put_le<std::uint32_t>(out, std::uint32_t(offset));
  put_le<std::uint32_t>(out, std::uint32_t(e.compressed ? e.data_len * 3 : e.data_len));
  if (e.compressed) {
    put_le<std::uint32_t>(out, std::uint32_t(e.data_len));
    put_le<std::uint32_t>(out, std::uint32_t(e.data_len / 2));
    put_le<std::uint32_t>(out, std::uint32_t(e.data_len - e.data_len / 2));
  }
  return out;
}

inline Bytes pak_footer(const PakSpec& s, std::uint64_t index_at, std::uint64_t index_len,
                        const std::array<std::uint8_t, 20>& hash) {
  Bytes out;
  if (s.version >= 7) out.resize(16, 0x22);
  out.push_back(s.encrypt_index ? 1 : 0);
  put_le<std::uint32_t>(out, 0x5A6F12E1);
  put_le<std::uint32_t>(out, s.version);
  put_le<std::uint64_t>(out, index_at);
  put_le<std::uint64_t>(out, index_len);
  out.insert(out.end(), hash.begin(), hash.end());
  if (s.version == 9) out.push_back(0);
  if (s.version >= 8) {
    for (int k = 0; k < (wide_method(s) ? 5 : 4); ++k) {
      Bytes name(32, 0);
      std::memcpy(name.data(), k == 0 ? "Zlib" : "Oodle", k == 0 ? 4 : 5);
      append(out, name);
    }
  }
  return out;
}

inline Bytes aes_ecb_encrypt(const Bytes& plain, const std::string& key) {
  Bytes out(plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

inline PakFile pak_file(const PakSpec& s) {
  PakFile f;
  Bytes& out = f.bytes;
  append(out, random_bytes(s.lead, 500));
  const bool wide = wide_method(s);
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    const auto& e = s.entries[i];
    f.record_at.push_back(out.size());
    append(out, entry_record(out.size(), e, wide));
    append(out, random_bytes(data_size(e), 600 + i));
    f.data_end.push_back(out.size());
    append(out, random_bytes(e.gap_after, 700 + i));
  }

  std::vector<std::size_t> order(s.entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = s.reverse_index ? order.size() - 1 - i : i;
  Bytes index;
  put_pak_string(index, "../../../Game/");
  put_le<std::uint32_t>(index, std::uint32_t(s.entries.size()));
  if (s.version < 10) {
    for (auto i : order) {
      put_pak_string(index, s.entries[i].name);
      append(index, entry_record(f.record_at[i], s.entries[i], wide));
    }
  } else {
    put_le<std::uint64_t>(index, 0x1234);  // path hash seed
    put_le<std::uint32_t>(index, 1);       // a path hash index
    index.resize(index.size() + 36, 0x33);
    put_le<std::uint32_t>(index, 0);  // no full directory index
    Bytes encoded;
    Bytes full;
    std::uint32_t full_count = 0;
    for (auto i : order) {
      if (s.entries[i].full_record) {
        append(full, entry_record(f.record_at[i], s.entries[i], wide));
        ++full_count;
      } else {
        append(encoded, encoded_entry(f.record_at[i], s.entries[i]));
      }
    }
    put_le<std::uint32_t>(index, std::uint32_t(encoded.size()));
    append(index, encoded);
    put_le<std::uint32_t>(index, full_count);
    append(index, full);
  }
  if (s.raw_index) index = *s.raw_index;
  if (s.encrypt_index) index.resize(round_16(index.size()), 0);
  std::array<std::uint8_t, 20> hash{};
  SHA1(index.data(), index.size(), hash.data());
  if (s.encrypt_index) index = aes_ecb_encrypt(index, s.key);

  f.index_at = out.size();
  f.index_len = index.size();
  append(out, index);
  f.footer_at = out.size();
  append(out, pak_footer(s, f.index_at, f.index_len, hash));
  return f;
}

// A PFS container: the 72-byte header, `lead` more bytes, then the pak.
inline Bytes pfs_container(const Bytes& pak, std::uint64_t lead, std::uint16_t format_version = 3,
                           std::uint8_t compressed = 0, std::optional<std::uint64_t> embedded = std::nullopt) {
  Bytes out(72, 0);
  std::memcpy(out.data(), "PFSC", 4);
  set_le<std::uint16_t>(out, 4, format_version);
  out[9] = compressed;
  set_le<std::uint64_t>(out, 16, embedded.value_or(pak.size()));
  append(out, random_bytes(lead, 800));
  append(out, pak);
  return out;
}

}  // namespace patcher_chunker::front_end_test

namespace patcher_chunker::front_end_test {

// A pak of `body`, then `index`, then a footer of `version` for it.
inline Bytes raw_pak(std::uint32_t version, const Bytes& body, const Bytes& index) {
  PakSpec s;
  s.version = version;
  Bytes out = body;
  append(out, index);
  std::array<std::uint8_t, 20> hash{};
  SHA1(index.data(), index.size(), hash.data());
  append(out, pak_footer(s, body.size(), index.size(), hash));
  return out;
}

}  // namespace patcher_chunker::front_end_test
