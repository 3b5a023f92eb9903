/*
 * Checks how launcher.config.json in the launcher's folder changes the built-in settings. A valid
 * file replaces just the members it names, and an invalid one is dropped whole with a warning, so
 * the caller gets a usable configuration either way.
 */
#include "launcher/core/config/launcher_config.hpp"

#include <gtest/gtest.h>

#include "launcher/core/tests/support/core_test_support.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using launcher::config::LauncherConfig;

TEST(LauncherConfig, NoFileGivesTheBuiltInDefaults) {
  testing_support::TempDir dir{"orv-config"};
  auto loaded = launcher::config::load_config(launcher_test::environment_of({}, dir.path()));
  EXPECT_FALSE(loaded.warning);
  // Only the length is fixed here; a built-in key of another length needs a new number.
  EXPECT_EQ(loaded.config.update_public_key.size(), 152u);
  EXPECT_EQ(loaded.config.elevation_helper, "");
  EXPECT_TRUE(loaded.config.sign_in_scopes.empty());
}

TEST(LauncherConfig, AFileOverridesMembersAndAnInvalidOneIsIgnoredWhole) {
  testing_support::TempDir dir{"orv-config"};
  const auto file = dir / "launcher.config.json";
  auto env = launcher_test::environment_of({}, dir.path());
  testing_support::write_file(file, R"({"updateEndpoint": "http://127.0.0.1:5/latest.json", "signInScopes": ["a", "b"]})");
  auto loaded = launcher::config::load_config(env);
  EXPECT_FALSE(loaded.warning);
  EXPECT_EQ(loaded.config.update_endpoint, "http://127.0.0.1:5/latest.json");
  EXPECT_EQ(loaded.config.sign_in_scopes, (std::vector<std::string>{"a", "b"}));
  // Not named in the file, so it must equal the value of a default-constructed configuration.
  EXPECT_EQ(loaded.config.sign_in_client_id, LauncherConfig{}.sign_in_client_id);

  struct Bad {
    const char* content;
    const char* reason;
  };
  // A misspelled member is an error too, not silently skipped.
  for (const auto& b : {Bad{R"({"updateEndpoint": 5})", "member `updateEndpoint` is not a string"},
                        Bad{R"({"signInScopes": [1]})", "member `signInScopes` is not an array of strings"},
                        Bad{R"({"updateEndpont": "x"})", "unknown member `updateEndpont`"},
                        Bad{"[]", "the value is not an object"}}) {
    testing_support::write_file(file, b.content);
    loaded = launcher::config::load_config(env);
    EXPECT_EQ(loaded.warning, "ignoring " + file.string() + ": " + b.reason);
    // Each load starts from the defaults; the address read from the earlier valid file must not
    // remain.
    EXPECT_EQ(loaded.config.update_endpoint, LauncherConfig{}.update_endpoint);
  }
  testing_support::write_file(file, "{");
  // What follows "parse error" is the JSON library's wording, so only the start is compared.
  EXPECT_TRUE(launcher::config::load_config(env).warning->starts_with("ignoring " + file.string() + ": parse error"));
}

}  // namespace
