// The token gate, the rejected-token hold (manual clock, scripted sender
// under the real layers), the token fingerprint and the error-kind labels.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "duskline/registry_client/call_report.hpp"
#include "duskline/registry_client/registry_async.hpp"
#include "duskline/registry_client/registry_calls.hpp"
#include "duskline/registry_client/token_fingerprint.hpp"
#include "duskline/registry_client/token_gate.hpp"
#include "runtime/log.hpp"
#include "testing/support/command.hpp"
#include "testing/support/run_awaitable.hpp"

namespace {

using namespace duskline::registry_client;
using namespace std::chrono_literals;

// Runs registry calls through a real RegistryClient whose transport is a scripted sender and whose
// clock the test moves by hand. A call takes its token from the slot through the gate, then passes
// the retry layer, the rejected-token layer and the scripted wire. The rejected-token layer and
// the client share one rejection slot, so a 401 seen on the way back decides what the gate does on
// the next call. Later tests pin the token fingerprint, the order of the error-kind rules, calls
// on the blocking pool and the values rendered for logs.
constexpr std::string_view kGateProduct = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kDetail =
    R"({"product":{"id":"11111111-2222-4333-8444-555555555555","slug":"s","name":"N","description":"D","product_profile":"Live"},"modules":[]})";

// Answers from a script (the last repeating) and keeps every request.
struct ScriptedSender final : HttpSender {
  std::mutex mutex;
  std::deque<std::uint16_t> statuses;
  std::vector<HttpRequest> seen;
  // An empty script answers 200. The last status is never popped, so {401, 200} gives 401 once and
  // then 200 for as long as the test runs. The lock is needed because the blocking-pool test calls
  // this from a pool thread.
  HttpResult send(const HttpRequest& request, const runtime::CancellationToken&) override {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    std::uint16_t status = statuses.empty() ? 200 : statuses.front();
    if (statuses.size() > 1) statuses.pop_front();
    return HttpResponse{status, {}, status == 200 ? std::string(kDetail) : std::string("{}")};
  }
};

// Member order matters: client is built from slot, rejection, wire and clock, so they must be
// declared before it.
struct Fixture {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::shared_ptr<ScriptedSender> wire = std::make_shared<ScriptedSender>();
  std::shared_ptr<duskline::registry_client::RegistryTokenSlot> slot = std::make_shared<duskline::registry_client::RegistryTokenSlot>();
  std::shared_ptr<RejectionSlot> rejection = std::make_shared<RejectionSlot>();
  // Captures this, so the fixture must stay where it was built. The time is read at call time:
  // assigning now moves the clock for the client and the rejected-token layer together.
  SteadyNow clock = [this] { return now; };
  // The retry layer is outermost, so each attempt passes the rejected-token layer separately, and
  // a 401 on a second attempt is noticed too. Both sides must get the same rejection slot, or the
  // gate would not see what the layer recorded.
  RegistryClient client{"http://registry.invalid/", slot, rejection,
                        std::make_shared<RetryLayer>(RetryPolicy{1ms, 1ms, 3}, std::make_shared<RejectedTokenLayer>(rejection, clock, wire)),
                        clock};

  // The gate, then the product detail call: what a caller does.
  RegistryResult<ProductDetail> call() {
    auto token = current_registry_token(client);
    // A refusal by the gate returns before a request is built, which is why the tests can prove a
    // hold by counting wire->seen.
    if (!token) return std::unexpected(std::move(token.error()));
    const auto id = *runtime::Uuid::parse(kGateProduct);
    return get_product(client, product_url(client, id), token->token, id, {});
  }
};

std::string code_of(const RegistryResult<ProductDetail>& r) { return r ? "ok" : r.error().code() + ": " + r.error().to_string(); }

TEST(RegistryTokenGate, EmptyOrWhiteSpaceTokenNeedsAuth) {
  Fixture f;
  // The last token is a no-break space, an ideographic space and a plain space in UTF-8, so a
  // check for ASCII white space alone would let it through.
  for (const char* token : {"", " \t\n", "\xc2\xa0\xe3\x80\x80 "}) {
    f.slot->write(token);
    EXPECT_EQ(code_of(f.call()), "auth_required: registry token not set; call /v1/auth") << token;
  }
  EXPECT_TRUE(f.wire->seen.empty());
  // The token is handed on as stored, surrounding white space included.
  f.slot->write(" tok ");
  EXPECT_EQ(code_of(f.call()), "ok");
  // Two spaces: one ends the "Bearer " prefix, the other is the token's own first character.
  EXPECT_EQ(f.wire->seen.at(0).headers.at(0).second, "Bearer  tok ");
}

TEST(RegistryTokenGate, RejectedTokenIsHeldFor300Seconds) {
  Fixture f;
  runtime::log::CaptureScope capture;
  f.slot->write("A");
  // The first call uses up the 401; the 200 then answers the calls that get past the hold.
  f.wire->statuses = {401, 200};
  const auto failed = f.call();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().chain().at(0), "registry get product failed");
  EXPECT_EQ(f.wire->seen.size(), 1u);  // a 401 is not retried
  const auto warned = capture.sink().find("registry rejected the token; holding registry requests until it changes");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "duskline::registry_client::rejected_token");
  EXPECT_EQ(warned[0].field_value("retry_after_secs"), "300");

  const auto start = f.now;
  // The hold covers ages from 0 up to, but not including, 300 s: 299999 ms is still refused, and
  // the same token passes at exactly 300 s below.
  for (auto at : {0ms, 1000ms, 299999ms}) {
    f.now = start + at;
    EXPECT_EQ(code_of(f.call()), "registry_unavailable: the registry rejected this token; waiting before asking again");
  }
  f.now = start - 1ms;  // a clock before the rejection still holds
  EXPECT_EQ(code_of(f.call()), "registry_unavailable: the registry rejected this token; waiting before asking again");
  EXPECT_EQ(f.wire->seen.size(), 1u);

  // Back to one second after the rejection, well inside the hold, so B passes because its
  // fingerprint differs and not because time ran out.
  f.now = start + 1000ms;
  f.slot->write("B");  // another token passes at once
  EXPECT_EQ(code_of(f.call()), "ok");
  f.slot->write("A");
  f.now = start + 300s;
  EXPECT_EQ(code_of(f.call()), "ok");
  // The 401 for A, the 200 for B and the 200 for A after the hold; the refused calls in between
  // added nothing.
  EXPECT_EQ(f.wire->seen.size(), 3u);
  EXPECT_EQ(f.rejection->get()->fingerprint, token_fingerprint("A"));  // a 200 does not clear the record
}

TEST(RegistryTokenGate, SecondAttemptRejectedIsRecordedOtherAnswersAreNot) {
  {
    Fixture f;
    f.slot->write("A");
    // The 503 is retried and the 401 ends the retries, hence two requests although the script
    // would go on answering 401.
    f.wire->statuses = {503, 401};
    EXPECT_FALSE(f.call().has_value());
    EXPECT_EQ(f.wire->seen.size(), 2u);
    ASSERT_TRUE(f.rejection->get());
    EXPECT_EQ(f.rejection->get()->rejected_at, f.now);
  }
  {
    Fixture f;
    f.slot->write("A");
    // A 403 refuses the request but says nothing against the token, so the next call with it is
    // not held.
    f.wire->statuses = {403};
    EXPECT_FALSE(f.call().has_value());
    EXPECT_FALSE(f.rejection->get());
  }
  // Headers the layer cannot read back as "Bearer <token>" record nothing.
  for (const char* header : {"bearer A", "Bearer", "Bearer A\xc3\xa9"}) {
    Fixture f;
    f.wire->statuses = {401};
    HttpRequest request{"GET", "http://registry.invalid/v1/products", {{"Authorization", header}}, ""};
    // Goes straight to the layers, past the gate, so the header can have a form get_product would
    // not produce. The 401 still comes back to the caller unchanged.
    EXPECT_EQ(f.client.http().send(request, {})->status, 401);
    EXPECT_FALSE(f.rejection->get()) << header;
  }
  Fixture f;
  f.wire->statuses = {401};
  // A tab inside the token is accepted, and the fingerprint covers the whole of "a\tb", not just
  // the part before the tab.
  HttpRequest tabbed{"GET", "http://registry.invalid/", {{"Authorization", "Bearer a\tb"}}, ""};
  (void)f.client.http().send(tabbed, {});
  ASSERT_TRUE(f.rejection->get());
  EXPECT_EQ(f.rejection->get()->fingerprint, token_fingerprint("a\tb"));
}

TEST(RegistryTokenGate, TokenThatCannotBeAHeaderFailsBeforeSending) {
  Fixture f;
  runtime::log::CaptureScope capture;
  // The gate lets this through because it is not blank; the line break makes building the request
  // fail, so neither the wire nor the rejection hold is involved.
  f.slot->write("to\nken");
  const auto r = f.call();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain().at(0), "calling registry get product");
  EXPECT_EQ(r.error().chain().at(1), "builder error");
  EXPECT_EQ(r.error().code(), "registry_unavailable");
  EXPECT_TRUE(f.wire->seen.empty());
  const auto events = capture.sink().find("registry request failed before response");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_value("error_kind"), "builder");
  EXPECT_EQ(events[0].field_value("product_id"), "Some(" + std::string(kGateProduct) + ")");
  // Searches the fields of the captured events, because an error text that quotes the bad header
  // would put the token in the log.
  for (const auto& e : capture.sink().events())
    for (const auto& field : e.fields) EXPECT_EQ(field.value.find("to\nken"), std::string::npos);
}

TEST(TokenFingerprint, SipHashVectors) {
  // The published SipHash-2-4 vectors: key 00..0f, messages 00..n-1.
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  std::string message;
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(2, 4, key, ""), 0x726fdb47dd0e0e31u);
  EXPECT_EQ(siphash(2, 4, key, message), 0xa129ca6149be45e5u);
  // SipHash-1-3, zero key, the token and 0xff: pinned from siphash.py beside this test.
  EXPECT_EQ(token_fingerprint("tok"), 0x1311b8eeb0f5083du);
  EXPECT_EQ(token_fingerprint(""), 0x30406ea523c53defu);
  EXPECT_EQ(token_fingerprint("a-much-longer-registry-token-value"), 0xb8e6561976ced803u);
  // And the script agrees on another one, computed now.
  const std::string token = "another token, 33 bytes in total";
  std::string hex;
  // Going through unsigned char keeps bytes from 0x80 up at two hex digits. The script hashes
  // exactly the bytes it is given, so the closing ff that token_fingerprint adds itself must be
  // appended by hand.
  for (unsigned char c : token) hex += fmt::format("{:02x}", c);
  const auto r = testing_support::run_command({"python3", std::string(ORV_SOURCE_DIR) + "/duskline/tests/siphash.py", "1", "3",
                                               std::string(32, '0'), hex + "ff"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, fmt::format("{:016x}\n", token_fingerprint(token)));
}

TEST(RegistryErrorKind, FirstMatchingRuleWins) {
  struct Row {
    RegistryHttpError error;
    std::string_view kind;
  };
  // Sets the three flags independently of the category, so a row can hold several matching rules
  // at once and show which one wins.
  auto make = [](HttpErrorCategory c, bool timeout, bool connect, bool layer) {
    RegistryHttpError e;
    e.category = c;
    e.timeout = timeout;
    e.connect = connect;
    e.from_layer = layer;
    return e;
  };
  // The first three rows share one category and drop one flag at a time: layer beats timeout,
  // timeout beats connect, and connect beats the category. With no flag set the category alone
  // names the kind.
  const Row rows[] = {
      {make(HttpErrorCategory::Request, true, true, true), "middleware"},
      {make(HttpErrorCategory::Request, true, true, false), "timeout"},
      {make(HttpErrorCategory::Request, false, true, false), "connect"},
      {make(HttpErrorCategory::Builder, false, false, false), "builder"},
      {make(HttpErrorCategory::Request, false, false, false), "request"},
      {make(HttpErrorCategory::Redirect, false, false, false), "redirect"},
      {make(HttpErrorCategory::Status, false, false, false), "status"},
      {make(HttpErrorCategory::Body, false, false, false), "body"},
      {make(HttpErrorCategory::Decode, false, false, false), "decode"},
      {make(HttpErrorCategory::Other, false, false, false), "other"},
  };
  for (const auto& row : rows) EXPECT_EQ(registry_error_kind(row.error), row.kind);
  RegistryHttpError status = make(HttpErrorCategory::Status, false, false, false);
  status.status = 503;
  status.url = "http://r/v1/products";
  EXPECT_EQ(status.message(), "HTTP status server error (503 Service Unavailable) for url (http://r/v1/products)");
  status.status = 404;
  EXPECT_EQ(status.message(), "HTTP status client error (404 Not Found) for url (http://r/v1/products)");
}

TEST(RegistryTokenGate, CallsRunOnTheBlockingPoolUnderTheCallersToken) {
  Fixture f;
  f.slot->write("A");
  // The loop outlives the pool: a job still on a pool thread when the test
  // ends posts its completion to the loop before the pool's threads are joined.
  boost::asio::io_context io;
  runtime::BlockingPool pool(2);
  const auto id = *runtime::Uuid::parse(kGateProduct);
  // Captures the pool, fixture and id by reference, so each call must finish before the test
  // returns; run_awaitable sees to that. The token is passed directly, without the gate.
  auto call = [&](runtime::CancellationToken cancel) {
    return run_registry_call(pool, cancel, [&](const runtime::CancellationToken& job) {
      return get_product(f.client, product_url(f.client, id), "A", id, job);
    });
  };
  auto done = testing_support::run_awaitable(io, call({}));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->product.slug, "s");
  runtime::CancellationToken cancelled;
  // Cancelled before the call starts, so the job must not reach the sender: the request count
  // stays at the one from the first call.
  cancelled.cancel();
  auto refused = testing_support::run_awaitable(io, call(cancelled));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "cancelled");
  EXPECT_EQ(f.wire->seen.size(), 1u);
}

TEST(RegistryCallReport, ProductIdAndElapsed) {
  EXPECT_EQ(render_product_id(std::nullopt), "None");
  // Parsed without hyphens, yet rendered in the hyphenated form, so log lines do not depend on how
  // the id was written.
  EXPECT_EQ(render_product_id(*runtime::Uuid::parse("11111111222243338444555555555555")), "Some(" + std::string(kGateProduct) + ")");
  const std::chrono::steady_clock::time_point t{std::chrono::seconds(10)};
  // Part milliseconds are cut off, not rounded: 1999 us gives 1. An end before the start gives 0
  // and not a huge unsigned number.
  EXPECT_EQ(elapsed_ms(t, t + 1999us), 1u);
  EXPECT_EQ(elapsed_ms(t, t - 1s), 0u);
}

}  // namespace
