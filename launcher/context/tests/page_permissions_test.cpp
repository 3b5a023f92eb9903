/*
 * Checks which shell operations the permission table grants, to which windows and kinds of page,
 * and which addresses the HTTP operations may reach. The tables are built from the real
 * web_hosts(). Some tests walk the grants themselves, while others ask check the way a caller
 * would, so both the stored data and the decision are covered. Changing what pages may call means
 * changing the counts and cases here as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "launcher/context/page_permissions.hpp"

namespace orvalinde_launcher {
namespace {

TEST(PagePermissions, HundredOperationsByFacility) {
  const PagePermissionTable table(web_hosts());
  EXPECT_EQ(table.grants().size(), 100u);
  std::map<std::string_view, int> counts;
  // A facility without a grant gets no key at all, so a single updater grant would add a key that
  // the expected map lacks and fail the comparison.
  for (const auto& grant : table.grants()) ++counts[facility_name(grant.facility)];
  const std::map<std::string_view, int> expected{{"application", 8}, {"events", 4}, {"http", 5},      {"images", 5},
                                                 {"menus", 22},      {"paths", 8},  {"resources", 1}, {"tray", 12},
                                                 {"webviews", 4},    {"windows", 31}};
  // The ten counts add up to the 100 grants checked above, so moving an operation from one
  // facility to another fails here even though the total stays the same.
  EXPECT_EQ(counts, expected);
  for (const auto& grant : table.grants()) {
    EXPECT_THAT(grant.windows, ::testing::ElementsAre("main", "splash")) << grant.operation;
    EXPECT_EQ(grant.pages, PageKind::local);
    // Compares two yes-or-no values: an HTTP grant without a scope fails, and so does any other
    // grant that has one.
    EXPECT_EQ(grant.scope.has_value(), grant.facility == Facility::http) << grant.operation;
  }
}

TEST(PagePermissions, GrantedAndRefusedOperations) {
  const PagePermissionTable table(web_hosts());
  struct Case {
    std::string_view operation;
    std::string_view window;
    bool allowed;
  };
  // Refusals come about in three ways: the operation is not granted, as with "window:minimize";
  // the window has no grant, as with "authentication"; or the name is unknown. Labels compare
  // exactly, so "Main" and the empty label are refused as well.
  for (const auto& c : {
           Case{"window:center", "main", true},
           Case{"window:set-size", "main", true},
           Case{"window:start-dragging", "splash", true},
           Case{"window:current-monitor", "main", true},
           Case{"window:scale-factor", "main", true},
           Case{"event:listen", "splash", true},
           Case{"http:fetch", "main", true},
           Case{"window:minimize", "main", false},
           Case{"window:close", "splash", false},
           Case{"window:show", "main", false},
           Case{"window:set-position", "main", false},
           Case{"window:set-decorations", "main", false},
           Case{"updater:check", "main", false},
           Case{"updater:download-and-install", "splash", false},
           Case{"event:listen", "authentication", false},
           Case{"event:listen", "Main", false},
           Case{"event:listen", "", false},
           Case{"no:such-operation", "main", false},
       }) {
    const auto granted = table.check(c.operation, c.window, PageKind::local);
    EXPECT_EQ(granted.has_value(), c.allowed) << c.operation << " from " << c.window;
    if (!granted) EXPECT_TRUE(granted.error().message().starts_with("operation not allowed: ")) << c.operation;
  }
  // Remote pages get nothing, whatever their window.
  EXPECT_FALSE(table.check("event:listen", "main", PageKind::remote).has_value());
}

// Goes through the catalogue rather than a fixed list of names, so an updater operation added
// there later is covered without a change here.
TEST(PagePermissions, EveryUpdaterOperationIsRefused) {
  const PagePermissionTable table(web_hosts());
  int updater_operations = 0;
  for (const auto& entry : PagePermissionTable::catalogue()) {
    if (entry.facility != Facility::updater) continue;
    ++updater_operations;
    EXPECT_FALSE(table.check(entry.name, "main", PageKind::local).has_value()) << entry.name;
  }
  // Without this the test would pass with nothing checked if the catalogue held no updater
  // operations.
  EXPECT_GT(updater_operations, 0);
}

TEST(PagePermissions, HttpOperationsCarryTheAllowList) {
  const PagePermissionTable table(web_hosts());
  const auto hosts = web_hosts();
  // The order is part of the expectation. The content domain is expected only in its wildcard
  // form, while the web domain has both the bare and the wildcard one.
  const std::vector<std::string> expected{
      "http://localhost/**",
      "http://localhost:*/*",
      "http://127.0.0.1/**",
      "http://127.0.0.1:*/*",
      "https://" + std::string(hosts.web_domain) + "/**",
      "https://*." + std::string(hosts.web_domain) + "/**",
      "https://*." + std::string(hosts.content_domain) + "/**",
      "https://" + std::string(hosts.discord) + "/**",
  };
  std::set<std::size_t> indexes;
  for (const auto& grant : table.grants()) {
    if (grant.facility != Facility::http) continue;
    const auto* scope = table.scope_of(grant);
    // The assertion comes before the reads through the pointer, which is null for a grant without
    // a scope.
    ASSERT_NE(scope, nullptr);
    indexes.insert(*grant.scope);
    std::vector<std::string> allow;
    for (const auto& entry : scope->allow()) allow.push_back(entry.url);
    EXPECT_EQ(allow, expected);
    EXPECT_TRUE(scope->deny().empty());
  }
  // The set drops repeats, so five distinct indexes show that no two of the five HTTP grants share
  // a scope, even though the lists are equal.
  EXPECT_EQ(indexes.size(), 5u);  // one scope entry per operation
}

}  // namespace
}  // namespace orvalinde_launcher
