/*
 * Runs the client against a scripted registry double and checks which answers are retried, what is
 * sent and what is remembered about a rejected token. A test queues answers in serving order,
 * calls get(), then reads the double's record to count the requests behind that one call. HTTP
 * error statuses come back as ordinary results, so status and body are checked rather than an
 * error. The last test puts RetryLayer over a counting sender instead, so connect failures and
 * cancellation need no network.
 */
#include "duskline/registry_client/registry_client.hpp"
#include "duskline/registry_client/token_fingerprint.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/log.hpp"
#include "testing/registry_double/registry_double.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

using namespace duskline::registry_client;
using registry_double::Answer;

// The initialisers depend on member order: client uses registry and slot, which must come first.
// The slot starts out empty, so a test that wants a token sent has to write one.
struct Fixture {
  testing_support::TempDir dir;
  registry_double::RegistryDouble registry{dir.path()};
  std::shared_ptr<duskline::registry_client::RegistryTokenSlot> slot = std::make_shared<duskline::registry_client::RegistryTokenSlot>();
  std::shared_ptr<RegistryClient> client =
      RegistryClient::create(registry.base_url() + "/", slot, {}, RetryPolicy{std::chrono::milliseconds(10), std::chrono::milliseconds(40), 3})
          .value();
  std::size_t requests() const { return nlohmann::json::parse(registry.requests()).size(); }
};

TEST(DusklineRegistryClient, AnswersAfterRetriesAndStopsAtTheLimit) {
  struct Case {
    std::vector<Answer> script;
    int status;
    std::size_t attempts;
  };
  // The first row uses up both 503s and returns the 200. In the second the call stops after 1 + 3
  // attempts with the 502, the last answer received, and never reaches the queued 200. A 404 is
  // final at once.
  const Case cases[] = {
      {{{503, "a"}, {503, "b"}, {200, R"({"ok":1})"}}, 200, 3},
      {{{429, ""}, {408, ""}, {500, ""}, {502, ""}, {200, ""}}, 502, 4},  // 3 retries at most
      {{{404, "no"}}, 404, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.registry.script(c.script);
    auto r = f.client->get("/v1/products", {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(f.requests(), c.attempts);
  }
}

// prepare() readies the transport and the fingerprint without a request;
// the requests after it go out as before, with or without a token stored.
TEST(DusklineRegistryClient, PrepareSendsNothing) {
  for (const std::string token : {"", "reg-token"}) {
    Fixture f;
    f.slot->write(token);
    f.client->prepare();
    EXPECT_EQ(f.requests(), 0u);
    f.registry.script({{200, "one"}});
    auto r = f.client->get("/v1/products", {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "one");
    EXPECT_EQ(f.requests(), 1u);
  }
}

TEST(DusklineRegistryClient, RejectedTokenIsRecordedAndNotRetried) {
  Fixture f;
  runtime::log::CaptureScope capture;
  f.slot->write("reg-token");
  // The 200 is queued as a trap: a retry after the 401 would return "later" and make two requests.
  f.registry.script({{401, "denied"}, {200, "later"}});
  auto r = f.client->get("/v1/products", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "denied");
  EXPECT_EQ(f.requests(), 1u);
  auto rejection = f.client->rejection()->get();
  ASSERT_TRUE(rejection);
  // The rejection keeps a fingerprint of the token, and recomputing it from the same text must
  // match.
  EXPECT_EQ(rejection->fingerprint, token_fingerprint("reg-token"));
  EXPECT_TRUE(capture.sink().contains("registry rejected the token; holding registry requests until it changes"));
  const auto seen = nlohmann::json::parse(f.registry.requests());
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer reg-token");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "Duskline/0.1.79");
  EXPECT_EQ(seen[0]["path"], "/v1/products");
}

TEST(DusklineRegistryClient, GzipBodyIsDecodedAndEmptySlotSendsNoToken) {
  Fixture f;
  // The third value makes the double send the body gzip-compressed; the client hands back the
  // plain text.
  f.registry.script({{200, R"({"products":[]})", true}});
  auto r = f.client->get("/v1/products", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, R"({"products":[]})");
  const auto seen = nlohmann::json::parse(f.registry.requests());
  EXPECT_NE(seen[0]["headers"]["accept-encoding"].get<std::string>().find("gzip"), std::string::npos);
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
  EXPECT_FALSE(f.client->rejection()->get());
}

TEST(DusklineRegistryClient, UnreachableRegistryIsTriedFourTimes) {
  // Stands in for the transport: it fails each call the same way and counts how often the retry
  // layer asks.
  struct Counting final : HttpSender {
    int calls = 0;
    HttpResult send(const HttpRequest&, const runtime::CancellationToken&) override {
      ++calls;
      return std::unexpected(HttpFailure{HttpFailure::Kind::Connect, "refused"});
    }
  };
  auto inner = std::make_shared<Counting>();
  RetryLayer retry(RetryPolicy{std::chrono::milliseconds(1), std::chrono::milliseconds(2), 3}, inner);
  EXPECT_FALSE(retry.send(HttpRequest{"GET", "http://127.0.0.1:1/", {}, ""}, {}).has_value());
  // One first attempt plus the three retries of the policy.
  EXPECT_EQ(inner->calls, 4);
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  // The token is cancelled before the call, so the 10 second delays must not be waited out. The
  // inner sender ignores the token and reports Connect, so the Cancelled kind can only come from
  // the retry layer.
  auto r = RetryLayer(RetryPolicy{std::chrono::seconds(10), std::chrono::seconds(10), 3}, inner).send(HttpRequest{"GET", "x", {}, ""}, cancelled);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpFailure::Kind::Cancelled);
}

}  // namespace
