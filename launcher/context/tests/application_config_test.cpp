/*
 * Checks the values that application_config builds from a set of hosts and those that context()
 * adds to it. Most tests take the real web_hosts() and compare single fields; the policy text test
 * swaps in short host names so that the whole text can be written out. The main window is reached
 * through main_window, which finds it by label and reports an error when there is none. The
 * version tests cover both the configured version and the parser's accepted and refused forms.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "launcher/context/application_context.hpp"

namespace orvalinde_launcher {
namespace {

using ::testing::ElementsAre;

// Directives are compared as an ordered list, so one that is added, dropped or moved fails here
// even if its sources are right.
TEST(ApplicationConfig, PolicyHasTwelveDirectivesInOrder) {
  const auto policy = application_config(web_hosts()).security.policy;
  std::vector<std::string> names;
  for (const auto& directive : policy.directives()) names.push_back(directive.name);
  EXPECT_THAT(names, ElementsAre("default-src", "script-src", "style-src", "connect-src", "img-src", "font-src",
                                 "media-src", "frame-src", "child-src", "object-src", "base-uri", "frame-ancestors"));
  // The pointer is asserted first because the next lines read through it.
  ASSERT_NE(policy.find("frame-src"), nullptr);
  // The 18 sources are 'self', two loopback addresses and fifteen for the outside hosts. A host
  // added to the frames changes this number and the text in the next test.
  EXPECT_EQ(policy.find("frame-src")->sources.size(), 18u);
  EXPECT_EQ(policy.find("child-src")->sources, policy.find("frame-src")->sources);
}

TEST(ApplicationConfig, PolicyTextForTheGivenHosts) {
  // Each host gets a name of its own, so two hosts swapped in the policy show up as a difference
  // in the text.
  WebHosts hosts = web_hosts();
  hosts.web_domain = "w.test";
  hosts.content_domain = "c.test";
  hosts.ingest_host = "i.test";
  hosts.discord = "d.test";
  hosts.youtube = "y.test";
  hosts.youtube_privacy_embed = "yn.test";
  hosts.youtube_short_link = "ys.test";
  hosts.streamable = "s.test";
  hosts.paypal = "p.test";
  hosts.paymentwall = "pw.test";
  const std::string frames =
      "'self' http://localhost:* http://127.0.0.1:* https://w.test https://*.w.test https://y.test https://*.y.test "
      "https://www.yn.test https://*.yn.test https://ys.test https://s.test https://*.s.test https://p.test "
      "https://*.p.test https://pw.test https://*.pw.test https://d.test https://*.d.test";
  EXPECT_EQ(application_config(hosts).security.policy.text(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "connect-src 'self' ipc: http://ipc.localhost http://localhost:* ws://localhost:* http://127.0.0.1:* "
            "ws://127.0.0.1:* https://w.test https://*.w.test https://*.c.test https://d.test https://i.test; "
            "img-src 'self' asset: http://asset.localhost data: blob: https:; "
            "font-src 'self' asset: http://asset.localhost data:; "
            "media-src 'self' asset: http://asset.localhost data: blob: https:; "
            "frame-src " + frames + "; child-src " + frames +
                "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
}

TEST(ApplicationConfig, MainWindowEntry) {
  const auto config = application_config(web_hosts());
  ASSERT_EQ(config.windows.size(), 1u);
  // The result holds a pointer to the window entry, hence the two stars below; it must be asserted
  // before it is read.
  const auto main = main_window(config);
  ASSERT_TRUE(main.has_value());
  const WindowConfig& w = **main;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Orvalinde Launcher");
  EXPECT_EQ(w.size, (LogicalSize{1280, 720}));
  EXPECT_FALSE(w.position.has_value());
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.minimizable);
  EXPECT_TRUE(w.closable);
  EXPECT_FALSE(w.centred);
  EXPECT_FALSE(w.created_at_startup);
  EXPECT_TRUE(w.shadow);
  EXPECT_FALSE(w.transparent);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.use_https_scheme);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_EQ(w.background, (Colour{18, 20, 22, 255}));
  EXPECT_FALSE(w.devtools.has_value());
  EXPECT_EQ(config.dev_url, "http://localhost:5174/");
  EXPECT_EQ(config.frontend_dist, "../../renderer/build/client");
  EXPECT_THAT(config.bundle_icons, ElementsAre("../resources/app-icon.png", "../resources/app-icon.ico"));
}

// Renaming the only entry is enough to make the lookup fail, which shows that it goes by label and
// doesn't fall back to the first window.
TEST(ApplicationConfig, MissingMainWindowIsRefused) {
  auto config = application_config(web_hosts());
  config.windows.front().label = "other";
  const auto main = main_window(config);
  ASSERT_FALSE(main.has_value());
  EXPECT_EQ(main.error().message(), "main window configuration is missing");
}

TEST(ApplicationConfig, VersionAndUpdater) {
  const auto config = application_config(web_hosts());
  EXPECT_EQ(config.version, (SemanticVersion{1, 0, 128}));
  EXPECT_EQ(config.version.text(), "1.0.128");
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(config.updater.endpoints.front().starts_with("https://"));
  EXPECT_TRUE(config.updater.endpoints.front().ends_with("/latest.json"));
  EXPECT_EQ(config.updater.pubkey.size(), 152u);
  // Together with the length, 38 groups of four characters, this keeps line breaks and spaces out
  // of the key.
  EXPECT_EQ(config.updater.pubkey.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  const auto plugin = nlohmann::json::parse(config.updater_plugin_json());
  // The exact count makes an extra field in the plugin's JSON fail, which the two comparisons
  // below would miss.
  EXPECT_EQ(plugin.size(), 2u);
  EXPECT_EQ(plugin["endpoints"], nlohmann::json(config.updater.endpoints));
  EXPECT_EQ(plugin["pubkey"], config.updater.pubkey);
}

TEST(ApplicationConfig, SemanticVersionTexts) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The refused texts fail at different points: "1.0" runs out of dots, "1..1" has an empty part,
  // "01.0.1" has a leading zero, and "1.0.-1" and "1.0.1 " hold a character that is not a digit.
  for (const auto& c : {Case{"1.0.128", true}, Case{"0.0.0", true}, Case{"10.20.30", true}, Case{"1.0", false},
                        Case{"1.0.128.1", false}, Case{"01.0.1", false}, Case{"1..1", false}, Case{"a.b.c", false},
                        Case{"1.0.-1", false}, Case{"", false}, Case{"1.0.1 ", false}}) {
    EXPECT_EQ(parse_semantic_version(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_LT(*parse_semantic_version("1.0.128"), *parse_semantic_version("1.0.129"));
  // Parts compare as numbers; as plain text "1.9.0" would sort after "1.10.0".
  EXPECT_LT(*parse_semantic_version("1.9.0"), *parse_semantic_version("1.10.0"));
}

TEST(ApplicationContext, IdentityAndIcon) {
  const auto ctx = context();
  EXPECT_EQ(ctx.package.name, "Orvalinde Launcher");
  EXPECT_EQ(ctx.package.package_name, "orvalinde-launcher");
  EXPECT_EQ(ctx.package.version, ctx.config.version);
  EXPECT_TRUE(ctx.package.authors.empty());
  EXPECT_EQ(ctx.package.description.size(), 50u);
  EXPECT_NE(ctx.package.description.find("Orvalinde Launcher"), std::string::npos);
  EXPECT_EQ(ctx.default_window_icon.width, 256u);
  EXPECT_EQ(ctx.default_window_icon.height, 256u);
  // 256 x 256 pixels of four bytes make 262,144. The assertion stops the test before the reads
  // below could run past the end.
  ASSERT_EQ(ctx.default_window_icon.rgba.size(), 262'144u);
  // The icon's corner is transparent and its centre opaque.
  EXPECT_EQ(ctx.default_window_icon.rgba[3], 0);
  // Row 128, column 128 is pixel 32,896; its alpha is the fourth byte, at index 131,587.
  EXPECT_EQ(ctx.default_window_icon.rgba[(128 * 256 + 128) * 4 + 3], 255);
}

}  // namespace
}  // namespace orvalinde_launcher
