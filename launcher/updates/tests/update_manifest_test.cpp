/*
 * Checks the parts of the update logic that need no process or network: ordering versions, reading
 * a manifest, deciding whether updates are off, and the built-in settings. Parsers are given
 * literal text and judged by the value or the failure they return. Status documents are compared
 * as dumped text, which fixes the order of their keys as well as their values. The tests share no
 * state and can run in any order.
 */
#include "launcher/updates/update_manifest.hpp"

#include <gtest/gtest.h>

#include "launcher/context/web_hosts.hpp"
#include "launcher/core/config/launcher_config.hpp"
#include "launcher/updates/minisign.hpp"

namespace {

namespace up = launcher::updates;
using up::SemanticVersion;

// The list climbs through the precedence rules: a pre-release sorts below its release, a shorter
// one below its own extension, numbers below words, and numbers by value, so beta.2 comes before
// beta.11 although text order would say otherwise.
TEST(SemanticVersion, OrdersByPrecedence) {
  const std::vector<std::string> ascending{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.128",
                                           "1.1.0", "2.0.0"};
  // Comparing neighbours is enough for a consistent order. The bound i + 1 keeps the second index
  // inside the list.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(*SemanticVersion::parse(ascending[i]), *SemanticVersion::parse(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata takes no part in the comparison, so such a build is not offered as an update.
  EXPECT_EQ(*SemanticVersion::parse("1.0.128+build.5"), *SemanticVersion::parse("1.0.128"));
  // Covers too few and too many parts, leading zeros, an empty pre-release, a "v" prefix, a part
  // that is no number, and the empty string.
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "v1.0.0", "1.0.x", ""}) {
    EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
  }
}

TEST(UpdateManifest, PicksThePlatformEntryOrTheTopLevel) {
  // The Windows entry comes first on purpose: the choice must go by the key, not by position.
  auto platform = up::parse_update_manifest(
      R"({"version":"1.0.129","notes":"n","platforms":{"windows-x86_64":{"url":"w","signature":"ws"},)"
      R"("linux-x86_64":{"url":"https://h/i","signature":"c2ln"}}})");
  ASSERT_TRUE(platform) << platform.error();
  EXPECT_EQ(platform->url, "https://h/i");
  EXPECT_EQ(platform->signature, "c2ln");
  auto top = up::parse_update_manifest(R"({"version":"1.0.129","url":"https://h/t","signature":"s"})");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->url, "https://h/t");
  // Another platform's entry is no substitute: without a Linux entry or top-level fields the
  // manifest is refused.
  EXPECT_FALSE(up::parse_update_manifest(R"({"version":"1.0.129","platforms":{"windows-x86_64":{"url":"w","signature":"s"}}})"));
  EXPECT_FALSE(up::parse_update_manifest(R"({"version":"latest","url":"u","signature":"s"})"));
  // A release without a signature is refused while parsing, before anything could be downloaded.
  EXPECT_FALSE(up::parse_update_manifest(R"({"version":"1.0.129","url":"u"})"));
  EXPECT_FALSE(up::parse_update_manifest("not json"));
}

TEST(UpdatePolicy, VerificationFirstThenTheChannel) {
  // A default-constructed Verification is inactive, so only the distribution decides here.
  launcher::migration::Verification normal;
  EXPECT_FALSE(up::update_disabled_reason(normal, launcher::distribution::Distribution::Standalone));
  EXPECT_EQ(up::update_disabled_reason(normal, launcher::distribution::Distribution::Veyra),
            up::UpdateDisabledReason::Veyra);
  // The same identifier appears as the argument and in the result's folder name, and that folder
  // lies directly under the temp root passed to from_args.
  std::vector<std::string> args{"--migration-verify", "0f8fad5b-d9cb-469f-a165-70867728950e", "--migration-result",
                                "/tmp/u/orvalinde-migration-0f8fad5b-d9cb-469f-a165-70867728950e/result.txt"};
  auto active = launcher::migration::Verification::from_args(args, "/tmp/u", platform::paths::Flavour::Posix,
                                                             [](const std::string&, const std::string&) {
                                                               return std::expected<void, std::string>();
                                                             });
  ASSERT_TRUE(active);
  // Both reasons apply here, and the verification must win.
  EXPECT_EQ(up::update_disabled_reason(*active, launcher::distribution::Distribution::Veyra),
            up::UpdateDisabledReason::MigrationVerification);
  EXPECT_EQ(up::disabled_status(up::UpdateDisabledReason::Veyra).dump(), R"({"status":"disabled","reason":"veyra"})");
  EXPECT_EQ(up::available_status("1.0.129", "1.0.128").dump(),
            R"({"status":"available","version":"1.0.129","currentVersion":"1.0.128"})");
  // The length of "No update is pending for install", without a terminator.
  EXPECT_EQ(up::kNoPendingUpdate.size(), 32u);
}

}  // namespace

namespace {

// The endpoint and key are available from two places, and this keeps them equal. Parsing the key
// as well catches a malformed constant here rather than at the first verification.
TEST(UpdateSettings, TheBuiltInEndpointAndKeyAreTheApplicationContexts) {
  const launcher::config::LauncherConfig defaults;
  const auto& hosts = orvalinde_launcher::web_hosts();
  EXPECT_EQ(defaults.update_endpoint, hosts.update_manifest_url);
  EXPECT_EQ(defaults.update_public_key, hosts.update_public_key);
  EXPECT_TRUE(up::parse_public_key_base64(defaults.update_public_key));
}

}  // namespace
