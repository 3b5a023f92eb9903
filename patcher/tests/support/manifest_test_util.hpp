#pragma once
// Small helpers for the manifest tests: hand-written MessagePack bytes and
// readers over in-memory files.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/patch/manifest/reader.hpp"

namespace manifest_test {

using Bytes = std::vector<std::uint8_t>;

// MessagePack written byte by byte, so each case shows exactly its encoding.
class Mp {
 public:
  Mp& hex(std::string_view text);  // raw bytes, e.g. "cd 01 00"
  Mp& arr(std::uint32_t n);        // fixarray or array 32
  Mp& map(std::uint32_t n);        // fixmap or map 32
  Mp& uint(std::uint64_t v);       // smallest unsigned encoding
  Mp& str(std::string_view s);     // fixstr or str 8/32
  Mp& bin(const Bytes& b);         // bin 8/32
  Mp& nil() { return hex("c0"); }
  Mp& append(const Mp& other);
  const Bytes& bytes() const { return bytes_; }
  operator const Bytes&() const { return bytes_; }  // NOLINT

 private:
  Bytes bytes_;
};

Bytes from_hex(std::string_view text);
patcher::patch::ManifestBytes share(Bytes bytes);
patcher::patch::PatchManifestReader reader_for(Bytes file, std::optional<Bytes> key = std::nullopt,
                                               std::uint64_t size_limit = 0);
// The innermost display text of a failed result's error.
template <class R>
std::string error_text(const R& result) {
  return result ? std::string("<success>") : result.error().without_context().to_string();
}

}  // namespace manifest_test
