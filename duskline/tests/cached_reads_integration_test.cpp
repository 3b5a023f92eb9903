// The cached registry reads against the registry double: one request for a
// burst of reads, the conditional refresh, shared resolutions, the entry
// points, and a token change.

#include "duskline/registry_client/cached_reads.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "duskline/api/handlers/set_registry_token.hpp"
#include "duskline/errors/classification.hpp"
#include "duskline/state/app_state.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/run_awaitable.hpp"
#include "testing/support/temp_dir.hpp"

namespace cached_reads_test {

using namespace duskline::registry_client;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kProduct = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr std::string_view kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kB = "bbbbbbbb-0000-4000-8000-000000000002";

Uuid id(std::string_view text) { return *Uuid::parse(text); }

json module(std::string_view id, std::string_view slug) {
  return {{"module_id", id}, {"module_slug", slug}, {"name", slug}, {"description", "d"}};
}
// The entry point is a parameter so that a test can publish a changed product and see which
// version a read returns.
json product_detail(std::string_view entry_point) {
  return {{"product", {{"id", kProduct}, {"slug", "game"}, {"name", "Game"}, {"description", "D"}, {"product_profile", "Live"},
                       {"entry_point", entry_point}}},
          {"modules", json::array({module(kA, "base"), module(kB, "extra")})}};
}
// One product with everything the four reads need. The state's etag is what a conditional refresh
// sends back. The resolve answer is fixed and lists only the base module, so the tests compare
// logged requests to see what was asked.
json catalogue() {
  json state = {{"product_id", kProduct}, {"modules", json::array({{{"module_id", kA}, {"module_slug", "base"}, {"active_manifest_id", "M1"}}})}};
  json resolve = {{"product_id", kProduct}, {"product_slug", "game"}, {"product_profile", "Live"},
                  {"modules", json::array({{{"module_id", kA}, {"module_slug", "base"}, {"manifest_id", "M1"}}})},
                  {"endpoint_groups", json::array()}};
  json summary = {{"id", kProduct}, {"slug", "game"}, {"name", "Game"}, {"description", "D"}, {"sort_order", 1}, {"product_profile", "Live"}};
  return {{"products", json::array({{{"id", kProduct}, {"summary", summary}, {"detail", product_detail("Game.exe")},
                                     {"manifest_state", state}, {"etag", "W/\"s1\""}, {"resolve", resolve}}})}};
}

// A client with a manual clock: cache ages change only when a test advances it, so the time limits
// can be checked without waiting. What reached the registry is judged by the double's request log.
struct ReadsFixture {
  ReadsFixture() {
    registry.catalogue(catalogue().dump());
    client = RegistryClient::create(registry.base_url(), slot, {}, RetryPolicy{5ms, 10ms, 1}, {}, clock).value();
    // Reads are refused while the slot holds no token, so one is set before any test starts.
    slot->write("tok");
  }
  // Parsed anew on each call; the entries are in order of arrival, which the tests rely on when
  // they index them.
  json requests() const { return json::parse(registry.requests()); }
  template <class T>
  T run(boost::asio::awaitable<T> aw) { return testing_support::run_awaitable(io, std::move(aw)); }
  duskline::errors::AgentResult<ProductManifestState> state(bool force = false) {
    return run(cached_get_product_manifest_state(client, pool, id(kProduct), force, {}));
  }
  duskline::errors::AgentResult<ResolveResponse> resolve(std::vector<Uuid> ids, std::string os, bool force = false) {
    return run(cached_resolve_product(client, pool, id(kProduct), std::move(ids), std::move(os), "x86_64", force, {}));
  }
  // Turns the loop until `done` holds (a background refresh on the pool).
  template <class F>
  bool turn_until(F done) {
    // At most 500 turns of 10 ms, so about 5 s of real time; the manual clock does not move. An
    // io_context that ran out of work stays stopped, so without restart() the later turns would do
    // nothing.
    for (int i = 0; i < 500 && !done(); ++i) {
      io.restart();
      io.run_for(10ms);
    }
    return done();
  }

  // Declared before the registry double, which is given its path.
  testing_support::TempDir dir;
  registry_double::RegistryDouble registry{dir.path()};
  runtime::ManualClock clock;
  std::shared_ptr<duskline::registry_client::RegistryTokenSlot> slot = std::make_shared<duskline::registry_client::RegistryTokenSlot>();
  std::shared_ptr<RegistryClient> client;
  boost::asio::io_context io;  // before the pool: its threads post to it until the pool ends
  runtime::BlockingPool pool{4};
};

// Follows one cached state through its ages: fresh, due for a refresh, and fresh again.
TEST(CachedReads, ManifestStateBurstAndConditionalRefresh) {
  ReadsFixture f;
  for (int i = 0; i < 20; ++i) {
    auto s = f.state();
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(s->modules.at(0).active_manifest_id, "M1");
    // 20 steps of 1.25 s make 25 s, so the last read, at 23.75 s, still finds the entry fresh and
    // one request serves them all.
    f.clock.advance(1250ms);  // 20 reads within 25 s
  }
  EXPECT_EQ(f.requests().size(), 1u);
  // Brings the entry's age to 45 s, past the point where it is fresh but still usable.
  f.clock.advance(45s - 25s);
  auto due = f.state();  // answered from the cache, refreshed behind it
  ASSERT_TRUE(due.has_value());
  // The read returns without waiting for the refresh, so the loop must be turned until the second
  // request shows up.
  ASSERT_TRUE(f.turn_until([&] { return f.requests().size() == 2; }));
  const auto seen = f.requests();
  // The first load had nothing to compare against; only the refresh carries the etag of the stored
  // answer.
  EXPECT_FALSE(seen[0]["headers"].contains("if-none-match"));
  EXPECT_EQ(seen[1]["headers"]["if-none-match"], "W/\"s1\"");
  // The 304 stored the held document anew: fresh again 30 s on.
  f.clock.advance(29s);
  // 29 s after the refresh, just inside the fresh period, so the count stays at 2. Had the 304
  // left the old age in place, the entry would now be 74 s old.
  ASSERT_TRUE(f.state().has_value());
  EXPECT_EQ(f.requests().size(), 2u);
}

// The selection is brought to one form before it becomes the cache key: ids in order without
// repeats, and the system name in lower case. B, A, A with "WINDOWS" therefore finds the entry
// made for A, B with "windows".
TEST(CachedReads, SelectionsInAnotherOrderShareOneResolve) {
  ReadsFixture f;
  auto first = f.resolve({id(kA), id(kB)}, "windows");
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = f.resolve({id(kB), id(kA), id(kA)}, "WINDOWS");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->modules.at(0).manifest_id, "M1");
  const auto seen = f.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Both sides are parsed, so spacing and key order do not matter, but the order of the ids does.
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()),
            json::parse(R"({"selected_module_ids":[")" + std::string(kA) + R"(",")" + std::string(kB) + R"("],"os":"windows","arch":"x86_64"})"));
  // The same selection again, but force goes past the stored entry and costs a second request.
  ASSERT_TRUE(f.resolve({id(kA), id(kB)}, "windows", /*force=*/true).has_value());
  EXPECT_EQ(f.requests().size(), 2u);
}

TEST(CachedReads, ProductDetailRecordsTheEntryPointAndATokenChangeLoadsAnew) {
  ReadsFixture f;
  auto detail = f.run(cached_get_product(f.client, f.pool, id(kProduct), false, {}));
  ASSERT_TRUE(detail.has_value()) << detail.error().to_string();
  // The entry point is recorded as a by-product of loading the detail; no request of its own is
  // made.
  EXPECT_EQ(f.client->entry_point(id(kProduct)), "Game.exe");
  ASSERT_TRUE(f.state().has_value());
  ASSERT_TRUE(f.resolve({id(kA)}, "windows").has_value());
  ASSERT_TRUE(f.run(cached_list_products(f.client, f.pool, {})).has_value());
  // Fifth read, fourth request: the detail is still cached, while the other three kinds each had
  // to load once.
  ASSERT_TRUE(f.run(cached_get_product(f.client, f.pool, id(kProduct), false, {})).has_value());
  EXPECT_EQ(f.requests().size(), 4u);

  // The token is replaced before the caches are emptied, so whatever loads into the empty caches
  // already uses the new one.
  f.slot->write("tok2");
  f.client->invalidate_all();
  // The recorded entry point came from an answer to the old token, so it is forgotten as well.
  EXPECT_EQ(f.client->entry_point(id(kProduct)), std::nullopt);
  ASSERT_TRUE(f.run(cached_get_product(f.client, f.pool, id(kProduct), false, {})).has_value());
  ASSERT_TRUE(f.state().has_value());
  ASSERT_TRUE(f.resolve({id(kA)}, "windows").has_value());
  ASSERT_TRUE(f.run(cached_list_products(f.client, f.pool, {})).has_value());
  const auto seen = f.requests();
  ASSERT_EQ(seen.size(), 8u);
  // Entries 4 to 7 are the second round, in the order of the calls above; entry 5 is therefore the
  // manifest state, the read that would send an etag if one had been kept.
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(seen[i]["headers"]["authorization"], "Bearer tok2");
  EXPECT_FALSE(seen[5]["headers"].contains("if-none-match"));  // nothing of the old token is used
}

// A product detail is served as stored until its 60 s time-to-live ends, with
// no refresh behind it; the first read after that waits for a new fetch.
TEST(CachedReads, ProductDetailIsServedUntilItsTimeToLiveThenLoadsWhileTheCallerWaits) {
  ReadsFixture f;
  // On failure it returns an empty string, so the comparisons after it fail too instead of reading
  // a missing value.
  auto entry_point = [&] {
    auto got = f.run(cached_get_product(f.client, f.pool, id(kProduct), false, {}));
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    return got ? got->product.entry_point : std::string();
  };
  EXPECT_EQ(entry_point(), "Game.exe");
  json changed = catalogue();
  changed["products"][0]["detail"] = product_detail("New.exe");
  f.registry.catalogue(changed.dump());  // also clears the request log
  // One second before the limit: the changed detail is already published, yet the old one is
  // served and no request is made.
  f.clock.advance(59s);
  EXPECT_EQ(entry_point(), "Game.exe");
  EXPECT_EQ(f.requests().size(), 0u);
  // Exactly 60 s counts as expired. This read returns the new value itself, so it waited for the
  // fetch.
  f.clock.advance(1s);
  EXPECT_EQ(entry_point(), "New.exe");
  EXPECT_EQ(f.requests().size(), 1u);
  // 119 s after the first load but 59 s after the second, so the new entry is still served.
  f.clock.advance(59s);  // counted from the new entry
  EXPECT_EQ(entry_point(), "New.exe");
  EXPECT_EQ(f.requests().size(), 1u);
}

TEST(CachedReads, TheGateRefusesBeforeTheCacheAndFailuresCarryTheLoadersCode) {
  ReadsFixture f;
  // A token of nothing but white space counts as no token. The refusal comes before the cache and
  // the network, so the log stays empty.
  f.slot->write("  ");
  auto refused = f.state();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(duskline::errors::error_code_for(refused.error()), duskline::errors::ErrorCode::AuthRequired);
  EXPECT_EQ(refused.error().to_string(), "registry token not set; call /v1/auth");
  EXPECT_EQ(f.requests().size(), 0u);

  f.slot->write("tok");
  json cat = catalogue();
  // Makes the double answer this one path with 503 in place of the product detail.
  cat["routes"] = {{"/v1/products/" + std::string(kProduct), {{"status", 503}}}};
  f.registry.catalogue(cat.dump());
  auto failed = f.run(cached_get_product(f.client, f.pool, id(kProduct), false, {}));
  ASSERT_FALSE(failed.has_value());
  // The code set by the failing load must come through the cache layer unchanged, so a caller can
  // tell an unavailable registry from a missing token.
  EXPECT_EQ(duskline::errors::error_code_for(failed.error()), duskline::errors::ErrorCode::RegistryUnavailable);
  EXPECT_TRUE(failed.error().to_string().starts_with("registry get product failed: HTTP status server error (503"))
      << failed.error().to_string();
  // A failed load leaves no entry point behind.
  EXPECT_EQ(f.client->entry_point(id(kProduct)), std::nullopt);
}

// A request body held in memory.
class TextBody final : public duskline::api::BodySource {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  // The size argument is ignored, and each read gives the whole text.
  boost::asio::awaitable<std::expected<std::string, duskline::api::BodyError>> read(std::size_t) override { co_return text_; }

 private:
  std::string text_;
};

// POST /v1/auth on the agent's own state: a new token empties every cache
// under the slot's lock, the same token (even sent with white space around
// it) keeps them, and a refused token changes nothing.
TEST(CachedReads, TheAuthRouteForgetsTheOldTokensAnswersOnlyForANewToken) {
  testing_support::TempDir dir;
  registry_double::RegistryDouble registry{dir.path()};
  registry.catalogue(catalogue().dump());
  boost::asio::io_context io;
  runtime::BlockingPool pool{2};
  duskline::config::SidecarConfig config;
  config.registry_base_url = registry.base_url();
  config.data_root = dir / "data";
  auto slot = std::make_shared<RegistryTokenSlot>();
  // The state is built around the test's own slot, so the test can see which token the route
  // stored.
  auto state = testing_support::run_awaitable(io, duskline::state::AppState::create(config, slot, pool));
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  auto post = [&](std::string body) {
    // The source and the request are locals that the route call uses; run_awaitable finishes the
    // handler before they go out of scope.
    TextBody source(std::move(body));
    const duskline::api::ApiRequest request{"POST", "/v1/auth", {{"Content-Type", "application/json"}}};
    return testing_support::run_awaitable(
        io, duskline::api::handlers::set_registry_token(duskline::api::RouteCall{request, source, std::nullopt}, *state));
  };
  // One read of each cached kind, so four requests when the caches are empty and none when they
  // are full. It returns nothing, as ASSERT_TRUE requires.
  auto read_all = [&] {
    ASSERT_TRUE(testing_support::run_awaitable(io, cached_get_product((*state)->registry, pool, id(kProduct), false, {})));
    ASSERT_TRUE(testing_support::run_awaitable(io, cached_get_product_manifest_state((*state)->registry, pool, id(kProduct), false, {})));
    ASSERT_TRUE(testing_support::run_awaitable(
        io, cached_resolve_product((*state)->registry, pool, id(kProduct), {id(kA)}, "windows", "x86_64", false, {})));
    ASSERT_TRUE(testing_support::run_awaitable(io, cached_list_products((*state)->registry, pool, {})));
  };
  auto seen = [&] { return json::parse(registry.requests()).size(); };

  struct Step {
    const char* body;
    unsigned status;
    std::string answer;
    std::size_t requests_after;  // at the double, after the four reads that follow
    const char* token;           // the slot's token afterwards
  };
  // The counts add up over the steps, since the log is not cleared: 4 after the first token, still
  // 4 after the repeated and the refused one, then 8 once tok-2 has emptied the caches.
  const Step steps[] = {
      {R"({"registry_token":"tok-1"})", 200, R"({"success":true})", 4, "tok-1"},
      {R"({"registry_token":" tok-1\n"})", 200, R"({"success":true})", 4, "tok-1"},  // the same token: all kept
      {R"({"registry_token":"   "})", 422, R"({"code":"invalid_request","detail":"registry_token must not be empty"})", 4,
       "tok-1"},
      {R"({"registry_token":"tok-2"})", 200, R"({"success":true})", 8, "tok-2"},  // four reads go out again
  };
  for (const auto& step : steps) {
    const auto answer = post(step.body);
    EXPECT_EQ(answer.status, step.status) << step.body;
    EXPECT_EQ(answer.body, step.answer) << step.body;
    EXPECT_EQ(slot->read(), step.token) << step.body;
    // Checked before read_all(), which loads the product detail and would record the entry point
    // again.
    if (std::string_view(step.token) == "tok-2") EXPECT_EQ((*state)->registry->entry_point(id(kProduct)), std::nullopt);
    read_all();
    EXPECT_EQ(seen(), step.requests_after) << step.body;
  }
  const auto requests = json::parse(registry.requests());
  // All four reads of the second round must carry the new token.
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(requests[i]["headers"]["authorization"], "Bearer tok-2");
  // The state goes first; its patcher worker's task then ends on the loop.
  state->reset();
  // Earlier runs may have left the loop stopped. run_for returns as soon as no work is left, so 5
  // s is only the upper limit for the worker's task to end.
  io.restart();
  io.run_for(std::chrono::seconds(5));
}

}  // namespace cached_reads_test
