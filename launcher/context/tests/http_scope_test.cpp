/*
 * Runs addresses through the HTTP scope and checks which ones pass. The main test reads its cases
 * from a JSON file, fills the host names into each address and compares the scope's answer with
 * the expected one. A second test uses two hand-written lists to show how allow and deny work
 * together.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include <nlohmann/json.hpp>

#include "launcher/context/page_permissions.hpp"

namespace orvalinde_launcher {
namespace {

// The case table the page-side stand-in checks as well.
nlohmann::json cases() {
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/testing/web_doubles/http_scope_cases.json");
  return nlohmann::json::parse(in).at("cases");
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "{name}" is the host of that name, "{NAME}" the same in upper case.
std::string expand(std::string url, const WebHosts& hosts) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"web_domain", hosts.web_domain}, {"web_host", hosts.web_host}, {"content_domain", hosts.content_domain},
      {"discord", hosts.discord},       {"youtube", hosts.youtube},
  };
  for (const auto& [name, value] : names) {
    for (const auto& [key, text] : {std::pair{"{" + std::string(name) + "}", std::string(value)},
                                    std::pair{"{" + upper(name) + "}", upper(value)}}) {
      // The search starts again from the front after each replacement, so a value must not contain
      // its own key or the loop would not end.
      for (auto at = url.find(key); at != std::string::npos; at = url.find(key)) url.replace(at, key.size(), text);
    }
  }
  return url;
}

TEST(HttpScope, CaseTable) {
  const auto hosts = web_hosts();
  const HttpScope scope(http_allow_list(hosts), {});
  const auto table = cases();
  ASSERT_GT(table.size(), 20u);
  for (const auto& c : table) {
    const auto url = expand(c.at("url").get<std::string>(), hosts);
    // A brace left over means a placeholder that expand doesn't know. Without this stop, a
    // misspelt name in a refused case could pass for the wrong reason.
    ASSERT_EQ(url.find('{'), std::string::npos) << url;
    const auto result = scope.check(url);
    EXPECT_EQ(result.has_value(), c.at("allowed").get<bool>()) << url << " (" << c.at("why").get<std::string>() << ")";
    if (!result) EXPECT_EQ(result.error().message(), "url not allowed on the configured scope: " + url);
  }
}

TEST(HttpScope, DenyListWinsOverAllowList) {
  // The first list allows and the second denies; /private/key matches both and is refused.
  const HttpScope scope({{"http://127.0.0.1:*/*"}}, {{"http://127.0.0.1:*/private/*"}});
  EXPECT_TRUE(scope.check("http://127.0.0.1:8080/v1/products").has_value());
  EXPECT_FALSE(scope.check("http://127.0.0.1:8080/private/key").has_value());
}

}  // namespace
}  // namespace orvalinde_launcher
