/*
 * Compares the asset table built into the program with the renderer's build folder it was made
 * from. Entries are decompressed and checked against the files, and script hashes are computed
 * again from the files and from the served pages. The policy tests then read the hashes and nonces
 * back out of the policy text that serve returns. The folder must be the same build the table was
 * generated from, or keys, bytes and hashes all differ. The last test builds a small table by hand
 * to reach the failure answers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "launcher/context/application_context.hpp"
#include "launcher/context/script_hash.hpp"

namespace orvalinde_launcher {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, which the comparisons with decompressed entries and the
// hashes depend on.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The inline scripts of a page, found with a pattern rather than the
// generator's HTML parser.
std::vector<std::string> inline_scripts(const std::string& html) {
  // The lookahead skips tags with a src attribute, and the lazy group ends at the first closing
  // tag, so two scripts on a page don't merge into one match.
  static const std::regex script(R"(<script(?![^>]*\ssrc=)[^>]*>([\s\S]*?)</script>)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
    // Empty scripts are left out because the generator gives them no hash either; counting them
    // would break the comparison with the table.
    if (!(*it)[1].str().empty()) out.push_back((*it)[1].str());
  }
  return out;
}

// Returns the sources of one kind in the order the policy lists them, without their quotes:
// 'nonce-abc=' gives nonce-abc=. Repeats are kept, so callers can check order and count.
std::vector<std::string> hash_sources(const std::string& policy, std::string_view kind) {
  std::vector<std::string> out;
  const std::regex source("'(" + std::string(kind) + "-[A-Za-z0-9+/=]+)'");
  for (auto it = std::sregex_iterator(policy.begin(), policy.end(), source); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// The table is a reference into ctx, so ctx has to be declared before it: members are initialised
// in the order they are declared.
class EmbeddedAssets : public ::testing::Test {
 protected:
  const fs::path root = ORV_RENDERER_BUILD;
  const ApplicationContext ctx = context();
  const EmbeddedAssetTable& table = ctx.assets;
};

TEST_F(EmbeddedAssets, EveryFileIsAnEntryThatDecompressesToItsBytes) {
  std::set<std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    // Keys start with a slash and use forward slashes: assets/a.js below the root becomes
    // "/assets/a.js".
    if (item.is_regular_file()) files.insert("/" + item.path().lexically_relative(root).generic_string());
  }
  std::set<std::string> keys;
  for (const auto& entry : table.entries()) keys.insert(std::string(entry.key));
  EXPECT_EQ(keys, files);
  for (const auto& entry : table.entries()) {
    const auto bytes = table.decompress(entry);
    ASSERT_TRUE(bytes.has_value()) << entry.key;
    // The leading slash is cut off because joining an absolute path to root would replace root.
    EXPECT_EQ(*bytes, read(root / std::string(entry.key).substr(1))) << entry.key;
    // Data that doesn't compress may grow a little as a stream; up to 15 bytes over the original
    // size are accepted.
    EXPECT_LT(entry.stream.size(), entry.decompressed_size + 16) << entry.key;
  }
}

TEST_F(EmbeddedAssets, LookupChain) {
  const auto key_for = [&](std::string_view path) {
    const auto* entry = table.lookup(path);
    return entry ? std::string(entry->key) : std::string("(none)");
  };
  std::string script;
  // Any script under /assets/ serves the test; the loop keeps the last one, and the assertion
  // below stops the test when there is none.
  for (const auto& entry : table.entries()) {
    if (entry.key.starts_with("/assets/") && entry.key.ends_with(".js")) script = entry.key;
  }
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(key_for("/"), "/index.html");
  EXPECT_EQ(key_for("/bugtracker/view/3"), "/index.html");
  EXPECT_EQ(key_for(script), script);
  EXPECT_EQ(key_for("/splash"), "/splash.html");
  EXPECT_EQ(key_for("/splash.html"), "/splash.html");
  // Keys compare exactly: a case change finds /index.html only by the last step.
  EXPECT_EQ(key_for("/Splash.html"), "/index.html");
  EXPECT_EQ(key_for("/INDEX.HTML"), "/index.html");

  const auto served = table.serve(script);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.content_type, "text/javascript; charset=utf-8");
  EXPECT_FALSE(served.policy.has_value());
  EXPECT_EQ(served.body, read(root / script.substr(1)));
  EXPECT_EQ(table.serve("/splash-logo.png").content_type, "image/png");
  EXPECT_EQ(table.serve("/splash-bg.webp").content_type, "image/webp");
}

TEST_F(EmbeddedAssets, GlobalHashesCoverEveryScriptFile) {
  std::set<std::string> expected;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.path().extension() == ".js") expected.insert(sha256_hash_source(read(item.path())));
  }
  const std::set<std::string> hashes(table.global_script_hashes().begin(), table.global_script_hashes().end());
  EXPECT_EQ(hashes, expected);
  // The set above would hide a hash that is listed twice, so the length of the list is compared
  // too.
  EXPECT_EQ(table.global_script_hashes().size(), expected.size());
  // "sha256-" has 7 characters, and the 32 bytes of a digest take 44 in base64.
  for (const auto& hash : hashes) EXPECT_EQ(hash.size(), 7u + 44u) << hash;
}

TEST_F(EmbeddedAssets, IndexPolicyHasGlobalAndInlineScriptHashes) {
  const auto served = table.serve("/");
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(served.body, read(root / "index.html"));
  ASSERT_TRUE(served.policy.has_value());

  std::vector<std::string> expected(table.global_script_hashes().begin(), table.global_script_hashes().end());
  const auto scripts = inline_scripts(served.body);
  // A lower bound keeps the test from passing with nothing to compare, should the pattern stop
  // matching.
  ASSERT_GE(scripts.size(), 4u);
  for (const auto& text : scripts) expected.push_back(sha256_hash_source(text));
  // Order counts here: the hashes shared by all pages come first, then the page's own in document
  // order.
  EXPECT_EQ(hash_sources(*served.policy, "sha256"), expected);
  EXPECT_THAT(table.page_script_hashes("/index.html"), ::testing::SizeIs(scripts.size()));
  EXPECT_TRUE(hash_sources(*served.policy, "nonce").empty());
  // The hashes extend script-src; the rest of the policy is the base one.
  EXPECT_NE(served.policy->find("script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_NE(served.policy->find("style-src 'self' 'unsafe-inline'; "), std::string::npos);
}

TEST_F(EmbeddedAssets, SplashPolicyHasGlobalHashesAndAFreshNonce) {
  const auto first = table.serve("/splash.html");
  const auto second = table.serve("/splash.html");
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(first.policy.has_value());
  EXPECT_TRUE(table.page_script_hashes("/splash.html").empty());
  const std::vector<std::string> globals(table.global_script_hashes().begin(), table.global_script_hashes().end());
  EXPECT_EQ(hash_sources(*first.policy, "sha256"), globals);

  const auto nonces = hash_sources(*first.policy, "nonce");
  ASSERT_EQ(nonces.size(), 1u);
  // Drops the six characters of "nonce-", leaving the value that the style tag must carry.
  const auto nonce = nonces.front().substr(6);
  EXPECT_EQ(nonce.size(), 24u);
  EXPECT_NE(first.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_EQ(first.body.find(style_nonce_placeholder), std::string::npos);
  EXPECT_NE(first.policy->find("style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "'"), std::string::npos);
  // Two calls for the same page must differ, so a nonce that is made once and kept would fail.
  EXPECT_NE(hash_sources(*second.policy, "nonce"), nonces);
}

TEST(EmbeddedAssetTable, BrokenStreamAndMissingShell) {
  static constexpr std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
  const AssetEntry entries[] = {{"/a.js", garbage, 10}};
  // The table has one entry and no global or page hashes.
  const EmbeddedAssetTable table({entries, {}, {}}, ContentSecurityPolicy{});
  // The key is found but its stream can't be decoded, which is answered with 500 rather than 404.
  EXPECT_EQ(table.serve("/a.js").status, 500);
  // No /index.html: a path nothing answers is not found.
  EXPECT_EQ(table.lookup("/b.js"), nullptr);
  EXPECT_EQ(table.serve("/b.js").status, 404);
}

}  // namespace
}  // namespace orvalinde_launcher
