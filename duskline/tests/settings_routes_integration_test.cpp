// GET, PATCH and PUT /v1/products/{product_id}/settings on the built agent,
// against the registry double's catalogue: the game's configuration file
// on disk (LOCALAPPDATA for a Live product, the install root for a
// Development one) and the deletion exceptions in the marker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "duskline/tests/support/catalogue_agent.hpp"

namespace settings_routes_test {

namespace fs = std::filesystem;
using catalogue_agent::json;
using catalogue_agent::ordered_json;
using catalogue_agent::refusal;
using testing_support::read_file;
using testing_support::write_file;

constexpr std::string_view kLive = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr std::string_view kDev = "1a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-000000000001";

// One Live and one Development product sharing the same module id. Only the Live one gets
// config_defaults, so the Development test can expect an empty defaults object.
json catalogue() {
  auto live = catalogue_agent::product(kLive, "live-game", json::array({catalogue_agent::module(kA, "base", true)}));
  // Audio/Volume is given twice on purpose, first as 3 and then as 4. The expected answers list it
  // once, with 4: the later entry wins.
  live["detail"]["config_defaults"] =
      json::array({{{"key", "Audio/Volume"}, {"value", "3"}}, {{"key", "Quality"}, {"value", "1"}}, {{"key", "Audio/Volume"}, {"value", "4"}}});
  auto dev = catalogue_agent::product(kDev, "dev-game", json::array({catalogue_agent::module(kA, "base", true)}), "Development");
  return {{"products", {live, dev}}};
}

// Each test gets its own fixture object, and with it a new agent and an empty roots_. A test that
// needs an installed product calls install() first, because marker_json() and roots_[i] index what
// install() has added.
class SettingsRoutes : public ::testing::Test {
 protected:
  // Writes the marker into the product's root, then hands record_installs the whole list collected
  // so far, not just the new root. The first installed product is therefore roots_[0].
  void install(std::string_view product, std::string_view slug) {
    const fs::path root = agent_.dir() / "games" / slug;
    catalogue_agent::Agent::write_marker(
        root, {{"product_id", product}, {"product_slug", slug}, {"modules", {{{"module_id", kA}, {"manifest_id", "M"}, {"state", "active"}}}}});
    roots_.push_back(root);
    agent_.record_installs(roots_);
  }
  fs::path live_file(std::string_view name = "GameUserSettings.ini") const {
    return agent_.dir() / "local" / "Orvalinde" / "Saved" / "Config" / "Windows" / name;
  }
  // The query is appended as it stands, so callers include the leading question mark.
  agent_client::Response get(std::string_view product, std::string query = {}) const {
    return agent_.get("/v1/products/" + std::string(product) + "/settings" + query);
  }
  agent_client::Response update(std::string_view method, std::string_view product, const json& body) const {
    return agent_.send(std::string(method), "/v1/products/" + std::string(product) + "/settings", body);
  }
  // Reads the marker from disk again on every call, so it shows what the last request really
  // stored.
  json marker_json(std::size_t i = 0) const { return json::parse(catalogue_agent::Agent::marker_text(roots_[i])); }
  // Builds the expected body as text. ordered_json keeps insertion order, so a comparison with
  // r.body also checks the order of the keys, which a comparison of parsed json would not.
  static std::string answer(std::string_view file, ordered_json current, ordered_json exceptions,
                            ordered_json defaults = {{"Audio/Volume", "4"}, {"Quality", "1"}}) {
    return ordered_json{{"file", file}, {"defaults", defaults}, {"current", current}, {"deletion_exceptions", exceptions}}.dump();
  }

  catalogue_agent::Agent agent_{catalogue()};
  std::vector<fs::path> roots_;
};

TEST_F(SettingsRoutes, NotInstalled) {
  auto r = get(kLive);
  ASSERT_EQ(r.status, 200) << r.body << agent_.log();
  // Reading works without an install: the defaults come from the catalogue and current is empty.
  EXPECT_EQ(r.body, answer("Windows/GameUserSettings.ini", ordered_json::object(), ordered_json::array()));
  r = update("PATCH", kLive, {{"values", {{"Quality", "2"}}}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, refusal("product_not_installed", "install metadata missing for product " + std::string(kLive)));
  // The refused PATCH must not leave even an empty folder behind.
  EXPECT_FALSE(fs::exists(agent_.dir() / "local" / "Orvalinde"));
}

TEST_F(SettingsRoutes, LiveProductFileAndExceptions) {
  install(kLive, "live-game");
  const std::string before_marker = catalogue_agent::Agent::marker_text(roots_[0]);
  // No file yet; PATCH {} reads and writes nothing.
  EXPECT_EQ(get(kLive).body, answer("Windows/GameUserSettings.ini", ordered_json::object(), ordered_json::array()));
  auto r = update("PATCH", kLive, json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(live_file()));
  EXPECT_EQ(catalogue_agent::Agent::marker_text(roots_[0]), before_marker);

  // Only exceptions: stored in the marker, the file untouched.
  r = update("PATCH", kLive, {{"deletion_exceptions", {"\\Mods\\", "mods", "Saved\\Config"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["deletion_exceptions"], json({"Mods", "Saved/Config"}));
  EXPECT_EQ(marker_json()["deletion_exceptions"], json({"Mods", "Saved/Config"}));
  // Storing exceptions rewrites the marker, and the module entries must survive that.
  EXPECT_EQ(marker_json()["modules"][0]["manifest_id"], "M");
  EXPECT_FALSE(fs::exists(live_file()));

  // A refused exception stores nothing.
  r = update("PATCH", kLive, {{"deletion_exceptions", {"Logs", "Saved/[abc"}}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, refusal("invalid_request", "invalid deletion exception glob pattern: Saved/[abc"));
  // Logs is a valid pattern, yet it is not stored either: one bad entry refuses the whole list and
  // the earlier one stays.
  EXPECT_EQ(marker_json()["deletion_exceptions"], json({"Mods", "Saved/Config"}));

  // An existing file with CRLF endings, a comment, spaces and raw lines:
  // a value lands in its section, the rest is normalised.
  write_file(live_file(), "; keep  me \r\n[Audio]\r\n Quality = 3 \r\n\r\n[]\r\n=raw\r\n[Video]\r\nX=1");
  r = update("PATCH", kLive, {{"values", {{"[Audio]Volume", "5"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The comment line keeps its inner and trailing spaces, while the spaces around Quality = 3 go.
  // [] does not start a new section, so Audio runs on to [Video] and Volume=5 lands just before
  // that header, after =raw. Line endings become LF and the last line gains one.
  EXPECT_EQ(read_file(live_file()), "; keep  me \n[Audio]\nQuality=3\n\n[]\n=raw\nVolume=5\n[Video]\nX=1\n");
  // The request's [Audio]Volume comes back as Audio/Volume. The comment and raw lines do not
  // appear among the values.
  EXPECT_EQ(r.body, answer("Windows/GameUserSettings.ini", {{"Audio/Quality", "3"}, {"Audio/Volume", "5"}, {"Video/X", "1"}},
                           {"Mods", "Saved/Config"}));

  // Exceptions are saved before a refused file fails the request.
  r = update("PATCH", kLive, {{"deletion_exceptions", json::array()}, {"file", "x.txt"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, refusal("invalid_request", "Unreal settings file must be an .ini file: x.txt"));
  // An empty list removes the key from the marker instead of storing an empty array.
  EXPECT_FALSE(marker_json().contains("deletion_exceptions"));

  // Another file of the Config folder; a read-only one is made writable.
  write_file(live_file("Engine.ini"), "[Core]\nA=1\n");
  ::chmod(live_file("Engine.ini").c_str(), 0444);
  EXPECT_EQ(get(kLive, "?file=Engine.ini").body, answer("Windows/Engine.ini", {{"Core/A", "1"}}, ordered_json::array()));
  r = update("PATCH", kLive, {{"file", "Engine.ini"}, {"values", {{"Core/A", "2"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_file(live_file("Engine.ini")), "[Core]\nA=2\n");

  // PUT: exactly the given values; {} an empty file, the exceptions kept.
  ASSERT_EQ(update("PATCH", kLive, {{"deletion_exceptions", {"Logs"}}}).status, 200);
  r = update("PUT", kLive, {{"values", {{"Top", "1"}, {"S/K", "v"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_file(live_file()), "[S]\nK=v\nTop=1\n");  // S/K sorts first; Top then reads back inside S
  r = update("PUT", kLive, json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  // The missing values field means no values for PUT, which empties the file, whereas PATCH with
  // the same body leaves everything alone.
  EXPECT_EQ(read_file(live_file()), "");
  EXPECT_EQ(marker_json()["deletion_exceptions"], json({"Logs"}));
}

TEST_F(SettingsRoutes, RequestsTheReaderRefuses) {
  install(kLive, "live-game");
  write_file(live_file(), "A=1\n");
  // Values must be strings; the number 2 is refused, not converted.
  auto r = update("PATCH", kLive, {{"values", {{"A", 2}}}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  // Sent as raw text because a json object cannot hold the key A twice.
  r = agent_.client_request("PATCH", "/v1/products/" + std::string(kLive) + "/settings", R"({"values":{"A":"2","A":"3"}})");
  EXPECT_EQ(r.status, 422) << r.body;
  // An explicit null is not the same as leaving values out, which PATCH accepts.
  r = update("PATCH", kLive, {{"values", nullptr}});
  EXPECT_EQ(r.status, 422) << r.body;
  r = get(kLive, "?file=a.ini&file=b.ini");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to deserialize query string: duplicate field `file`");
  // None of the refused requests may have touched the file.
  EXPECT_EQ(read_file(live_file()), "A=1\n");
}

TEST_F(SettingsRoutes, NotUtf8IsShownButNotMerged) {
  install(kLive, "live-game");
  // The byte e9 followed by a newline is not a valid UTF-8 sequence.
  const std::string bytes = "[S]\nName=caf\xe9\n";
  write_file(live_file(), bytes);
  auto r = get(kLive);
  ASSERT_EQ(r.status, 200) << r.body;
  // The bad byte is shown as U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(json::parse(r.body)["current"]["S/Name"], "caf\xef\xbf\xbd");
  EXPECT_TRUE(agent_.log_shows("Unreal ini config is not valid UTF-8; decoding lossily"));
  // A merge writes the old lines back, so a lossy reading would replace the original byte for
  // good. PATCH therefore refuses, while the PUT below succeeds because it keeps nothing of the
  // old content.
  r = update("PATCH", kLive, {{"values", {{"S/Other", "1"}}}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, refusal("invalid_request", "Unreal ini config is not valid UTF-8"));
  EXPECT_EQ(read_file(live_file()), bytes);
  r = update("PUT", kLive, {{"values", {{"S/Other", "1"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_file(live_file()), "[S]\nOther=1\n");
}

TEST_F(SettingsRoutes, DevelopmentProductUnderTheRoot) {
  install(kDev, "dev-game");
  // Only this folder is made here; the PATCH has to create Saved/Config/Windows beneath it.
  fs::create_directories(roots_[0] / "DED_Uvodud");
  auto r = update("PATCH", kDev, {{"values", {{"[Audio]Volume", "5"}}}});
  ASSERT_EQ(r.status, 200) << r.body << agent_.log();
  EXPECT_EQ(read_file(roots_[0] / "DED_Uvodud" / "Saved" / "Config" / "Windows" / "GameUserSettings.ini"), "[Audio]\nVolume=5\n");
  EXPECT_EQ(json::parse(r.body)["current"], json({{"Audio/Volume", "5"}}));
  // Without config_defaults in the catalogue the answer still carries an empty object, not null.
  EXPECT_EQ(json::parse(r.body)["defaults"], json::object());
}

}  // namespace settings_routes_test
