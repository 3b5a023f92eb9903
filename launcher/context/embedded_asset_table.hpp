#pragma once
// The interface's files as the program carries them: each one a bare Brotli
// stream, looked up by exact key ("/" + its path under the interface's build
// folder), with the script hashes the policy of an HTML page needs. Entries
// stay compressed; each answer decompresses its entry anew, without a cache.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/context/content_security_policy.hpp"
#include "runtime/error.hpp"

namespace orvalinde_launcher {

struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> stream;  // Brotli, without container
  std::size_t decompressed_size = 0;
};

struct PageScriptHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;  // one per inline script, in document order
};

// What the build generates: views into the program image.
struct AssetTableData {
  std::span<const AssetEntry> entries;  // sorted by key
  std::span<const std::string_view> global_script_hashes;  // one per script file
  std::span<const PageScriptHashes> pages;
};

// The placeholders a page writes where the shell puts a fresh nonce.
inline constexpr std::string_view style_nonce_placeholder = "__ORV_STYLE_NONCE__";
inline constexpr std::string_view script_nonce_placeholder = "__ORV_SCRIPT_NONCE__";

struct ServedAsset {
  int status = 200;
  std::string content_type;
  std::optional<std::string> policy;  // the Content-Security-Policy header, for HTML pages
  std::string body;
};

class EmbeddedAssetTable {
 public:
  // `policy` is the pages' base policy, extended per page when one is served.
  EmbeddedAssetTable(AssetTableData data, ContentSecurityPolicy policy);

  std::span<const AssetEntry> entries() const { return data_.entries; }
  std::span<const std::string_view> global_script_hashes() const { return data_.global_script_hashes; }
  // The page's own hashes; empty for a key without an entry.
  std::span<const std::string_view> page_script_hashes(std::string_view key) const;
  const ContentSecurityPolicy& base_policy() const { return policy_; }

  // The entry answering a request path: the path itself, then with ".html",
  // then with "/index.html", then "/index.html".
  const AssetEntry* lookup(std::string_view path) const;
  // The entry with exactly this key.
  const AssetEntry* find(std::string_view key) const;

  // The entry's bytes, decompressed into a fresh buffer.
  runtime::Result<std::string> decompress(const AssetEntry& entry) const;

  // The answer to a request path: 404 when nothing answers it, else the
  // bytes with their content type and, for a page, its policy with the
  // page's script hashes and a fresh nonce for each placeholder.
  ServedAsset serve(std::string_view path) const;

 private:
  AssetTableData data_;
  ContentSecurityPolicy policy_;
};

// A fresh nonce: 16 random bytes in base64.
runtime::Result<std::string> fresh_nonce();

}  // namespace orvalinde_launcher
