/*
 * Appends MessagePack items to one growing byte vector and hands finished bytes to a manifest
 * reader. The encoders pick a tag byte by size and write longer lengths or values big-endian after
 * it. Array and map calls write only the header, so the caller must append the promised elements
 * next. Calls return the same object, so a document can be written as one chain.
 */
#include "patcher/tests/support/manifest_test_util.hpp"

#include <stdexcept>

namespace manifest_test {

Bytes from_hex(std::string_view text) {
  Bytes out;
  // -1 means no digit is pending. For "cd", c is held as 12, then d gives 12 << 4 | 13 = 0xcd.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex digit count");
  return out;
}

Mp& Mp::hex(std::string_view text) {
  const Bytes b = from_hex(text);
  bytes_.insert(bytes_.end(), b.begin(), b.end());
  return *this;
}

namespace {
// Most significant byte first, as MessagePack requires: 256 with width 2 gives 01 00. Higher bytes
// are dropped, so callers check the range first.
void put_be(Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

Mp& Mp::arr(std::uint32_t n) {
  if (n < 16) bytes_.push_back(static_cast<std::uint8_t>(0x90 | n));
  else { bytes_.push_back(0xdd); put_be(bytes_, n, 4); }
  return *this;
}

// `n` counts key/value pairs, so 2 * n items must follow.
Mp& Mp::map(std::uint32_t n) {
  if (n < 16) bytes_.push_back(static_cast<std::uint8_t>(0x80 | n));
  else { bytes_.push_back(0xdf); put_be(bytes_, n, 4); }
  return *this;
}

// 300 is above 0xff but fits 16 bits, so it becomes cd 01 2c.
Mp& Mp::uint(std::uint64_t v) {
  if (v < 128) bytes_.push_back(static_cast<std::uint8_t>(v));
  else if (v <= 0xff) { bytes_.push_back(0xcc); put_be(bytes_, v, 1); }
  else if (v <= 0xffff) { bytes_.push_back(0xcd); put_be(bytes_, v, 2); }
  else if (v <= 0xffffffffu) { bytes_.push_back(0xce); put_be(bytes_, v, 4); }
  else { bytes_.push_back(0xcf); put_be(bytes_, v, 8); }
  return *this;
}

Mp& Mp::str(std::string_view s) {
  if (s.size() < 32) bytes_.push_back(static_cast<std::uint8_t>(0xa0 | s.size()));
  else if (s.size() <= 0xff) { bytes_.push_back(0xd9); put_be(bytes_, s.size(), 1); }
  else { bytes_.push_back(0xdb); put_be(bytes_, s.size(), 4); }
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  return *this;
}

Mp& Mp::bin(const Bytes& b) {
  if (b.size() <= 0xff) { bytes_.push_back(0xc4); put_be(bytes_, b.size(), 1); }
  else { bytes_.push_back(0xc6); put_be(bytes_, b.size(), 4); }
  bytes_.insert(bytes_.end(), b.begin(), b.end());
  return *this;
}

Mp& Mp::append(const Mp& other) {
  bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
  return *this;
}

patcher::patch::ManifestBytes share(Bytes bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

patcher::patch::PatchManifestReader reader_for(Bytes file, std::optional<Bytes> key, std::uint64_t size_limit) {
  return patcher::patch::PatchManifestReader(share(std::move(file)), std::move(key), size_limit);
}

}  // namespace manifest_test
