/*
 * Answers page requests from compressed files held in the program image. serve drives the rest:
 * lookup picks an entry, decompress unpacks it, and for HTML the nonce placeholders in the body
 * are filled while a copy of the base policy gains the matching sources. The table itself does not
 * change while serving, so each answer owns its body and policy.
 */
#include "launcher/context/embedded_asset_table.hpp"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cassert>

#include <fmt/format.h>

#include "launcher/context/content_type.hpp"
#include "launcher/context/script_hash.hpp"

namespace orvalinde_launcher {

runtime::Result<std::string> fresh_nonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(runtime::Error("random_failed", "the system's random source failed"));
  }
  return base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

EmbeddedAssetTable::EmbeddedAssetTable(AssetTableData data, ContentSecurityPolicy policy)
    : data_(data), policy_(std::move(policy)) {
  // find's binary search depends on this order; with asserts compiled out, an unsorted table would
  // simply miss entries.
  assert(std::ranges::is_sorted(data_.entries, {}, &AssetEntry::key));
}

std::span<const std::string_view> EmbeddedAssetTable::page_script_hashes(std::string_view key) const {
  const auto it = std::ranges::find(data_.pages, key, &PageScriptHashes::key);
  return it == data_.pages.end() ? std::span<const std::string_view>{} : it->hashes;
}

const AssetEntry* EmbeddedAssetTable::find(std::string_view key) const {
  // lower_bound gives the first key not less than the wanted one, so equality still has to be
  // tested.
  const auto it = std::ranges::lower_bound(data_.entries, key, {}, &AssetEntry::key);
  return it == data_.entries.end() || it->key != key ? nullptr : &*it;
}

const AssetEntry* EmbeddedAssetTable::lookup(std::string_view path) const {
  // For "/about" the keys tried are "/about", "/about.html", "/about/index.html" and
  // "/index.html"; with the last one in the table, an unknown path gets the start page instead of
  // a 404.
  const std::string candidates[] = {std::string(path), std::string(path) + ".html", std::string(path) + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    if (const auto* entry = find(key)) return entry;
  }
  return nullptr;
}

runtime::Result<std::string> EmbeddedAssetTable::decompress(const AssetEntry& entry) const {
  std::string out(entry.decompressed_size, '\0');
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(entry.stream.size(), entry.stream.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // size goes in as the buffer's capacity and comes back as the bytes written. A stream that is
  // too long fails in the decoder; one that is too short is caught only by the size comparison.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.decompressed_size) {
    return std::unexpected(runtime::Error(
        "corrupt_asset", fmt::format("asset {} does not decompress to its {} bytes", entry.key, entry.decompressed_size)));
  }
  return out;
}

namespace {

// Replaces every placeholder with a fresh nonce; returns the policy sources.
runtime::Result<std::vector<std::string>> fill_nonces(std::string& body, std::string_view placeholder) {
  std::vector<std::string> sources;
  for (auto at = body.find(placeholder); at != std::string::npos; at = body.find(placeholder, at)) {
    auto nonce = fresh_nonce();
    if (!nonce) return std::unexpected(std::move(nonce).error());
    body.replace(at, placeholder.size(), *nonce);
    // Continues behind the inserted nonce, so the search never reads its own output.
    at += nonce->size();
    sources.push_back("'nonce-" + *nonce + "'");
  }
  return sources;
}

ServedAsset failure(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::nullopt, std::move(text)};
}

}  // namespace

ServedAsset EmbeddedAssetTable::serve(std::string_view path) const {
  const auto* entry = lookup(path);
  if (entry == nullptr) return failure(404, "not found");
  auto body = decompress(*entry);
  if (!body) return failure(500, body.error().message());

  ServedAsset answer{200, std::string(content_type_for(entry->key)), std::nullopt, std::move(*body)};
  // The type comes from the entry found, not the path asked for, so "/about" answered by an .html
  // entry still gets a policy.
  if (!answer.content_type.starts_with("text/html")) return answer;

  auto policy = policy_;
  std::vector<std::string> hashes;
  for (const auto list : {data_.global_script_hashes, page_script_hashes(entry->key)}) {
    for (const auto hash : list) hashes.push_back(fmt::format("'{}'", hash));
  }
  policy.add_sources("script-src", hashes);
  auto styles = fill_nonces(answer.body, style_nonce_placeholder);
  auto scripts = fill_nonces(answer.body, script_nonce_placeholder);
  if (!styles || !scripts) return failure(500, (styles ? scripts.error() : styles.error()).message());
  // Browsers ignore 'unsafe-inline' once a directive holds a nonce, so a page without style
  // placeholders must not get one here or its inline styles would stop working.
  if (!styles->empty()) policy.add_sources("style-src", *styles);
  if (!scripts->empty()) policy.add_sources("script-src", *scripts);
  answer.policy = policy.text();
  return answer;
}

}  // namespace orvalinde_launcher
