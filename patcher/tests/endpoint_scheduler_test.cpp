/*
 * Tests how a download picks an endpoint, from reducing a base URL to its origin, through the
 * target for bytes in flight and the choice among candidates, to the scheduler that ties these
 * together. State is kept per origin, so groups naming the same origin share its counters,
 * averages and cool-down, while each group has its own rotation cursor. A reservation yields
 * either a selection or a time to wait. A selection holds capacity until a success, a failure, a
 * release or its destruction gives it back. Generation numbers run across all groups and decide
 * which of two overlapping outcomes is newer. Fixture replaces time and randomness with scripted
 * versions, which makes waits and starting positions exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "patcher/patch/endpoint_groups/base_url.hpp"
#include "patcher/patch/endpoint_groups/candidate.hpp"
#include "patcher/patch/endpoint_groups/scheduler.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::endpoint_groups {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kStart = 1'000'000'000;  // a Unix time in ms

// Time moves only through set and advance, so tests can expect exact waits. Both readings come
// from the same counter and cannot drift apart. The counter is atomic because the concurrency test
// advances it from several threads.
class FakeClock final : public runtime::Clock {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::milliseconds(unix_ms_.load()); }
  std::uint64_t unix_ms() const override { return unix_ms_.load(); }
  void set(std::uint64_t ms) { unix_ms_ = ms; }
  void advance(std::uint64_t ms) { unix_ms_ += ms; }

 private:
  std::atomic<std::uint64_t> unix_ms_{kStart};
};

// Hands out the scripted values in order; running out is a test failure.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::deque<std::uint64_t> values) : values_(std::move(values)) {}
  std::uint64_t next_u64() override {
    std::lock_guard lock(mutex_);
    if (values_.empty()) {
      ADD_FAILURE() << "random source ran out of scripted values";
      // ADD_FAILURE does not stop the test, so some value still has to be returned.
      return 0;
    }
    const auto v = values_.front();
    values_.pop_front();
    return v;
  }
  std::size_t left() {
    std::lock_guard lock(mutex_);
    return values_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<std::uint64_t> values_;
};

// Builds a scheduler on a fake clock and scripted random values. Each group draws one value at its
// first use to place its cursor, so the default zeros start every group at its first URL and
// suffice for eight groups.
struct Fixture {
  explicit Fixture(EndpointGroupMap groups, std::deque<std::uint64_t> random_values = {0, 0, 0, 0, 0, 0, 0, 0})
      : clock(std::make_shared<FakeClock>()),
        random(std::make_shared<ScriptedRandom>(std::move(random_values))),
        scheduler(std::make_shared<EndpointGroupScheduler>(std::move(groups), clock, random)) {}

  EndpointSelection reserve(std::uint16_t group, std::uint64_t bytes) {
    auto result = scheduler->reserve(group, bytes);
    if (!result) ADD_FAILURE() << result.error().to_string();
    // A wait is reported here, and std::get then throws, so a caller never goes on with a
    // selection it did not get.
    if (result && !std::holds_alternative<EndpointSelection>(*result)) ADD_FAILURE() << "expected a selection";
    return std::get<EndpointSelection>(std::move(*result));
  }

  // The counterpart of reserve for when no capacity is expected. An unexpected selection is
  // reported with its URL and gives -1 ms, a duration no test expects.
  std::chrono::milliseconds wait(std::uint16_t group, std::uint64_t bytes) {
    auto result = scheduler->reserve(group, bytes);
    if (!result) ADD_FAILURE() << result.error().to_string();
    if (result && !std::holds_alternative<ReserveWait>(*result)) {
      ADD_FAILURE() << "expected a wait, got " << std::get<EndpointSelection>(*result).endpoint_base_url();
      return -1ms;
    }
    return std::get<ReserveWait>(*result).duration;
  }

  // Cools an origin down through a one-URL group of its own.
  void cool(std::uint16_t own_group) {
    // Takes one generation number, and one random value if the group is new; tests that script
    // either must count these in. The group needs free capacity and must not be cooling already.
    auto s = reserve(own_group, 1);
    scheduler->release_after_failure(s, "http status 503");
  }

  // An origin the scheduler has no state for is a test failure, and the default state lets the
  // test run on.
  EndpointState state(std::string_view origin) const {
    auto s = scheduler->endpoint_state(origin);
    EXPECT_TRUE(s.has_value()) << origin;
    return s.value_or(EndpointState{});
  }

  // The scheduler's initializer passes on clock and random, and members are built in declaration
  // order, so both must stay above it.
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<ScriptedRandom> random;
  std::shared_ptr<EndpointGroupScheduler> scheduler;
};

// The placeholder makes a missing log field show up as a readable mismatch.
std::string field_of(const runtime::log::Event& e, std::string_view name) { return e.field_value(name).value_or("<absent>"); }

TEST(EndpointBaseUrl, OriginIsSchemeAndAuthorityOrTheTrimmedText) {
  // User info, port and letter case are kept, so the origin is a piece of the input and not a
  // normalized form. Text that does not parse as a URI with an authority is used whole, without
  // its trailing slashes: a bad port such as 80a or a bad escape such as %zz therefore keeps its
  // path, and a text of slashes alone ends up empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cdn.example.com/content/", "https://cdn.example.com"},
      {"https://cdn.example.com///", "https://cdn.example.com"},
      {"http://user@host.example:8080/a/b?q=1#f", "http://user@host.example:8080"},
      {"HTTPS://Host.Example/x", "HTTPS://Host.Example"},
      {"http://[::1]:8443/x", "http://[::1]:8443"},
      {"http://127.0.0.1:1/bundles", "http://127.0.0.1:1"},
      {"https://host", "https://host"},
      {"cdn.example.com/content/", "cdn.example.com/content"},
      {"file:///srv/content/", "file:///srv/content"},  // empty authority: no origin
      {"http://bad host/x", "http://bad host/x"},       // not a URI
      {"http://host:80a/x", "http://host:80a/x"},
      {"http://host/%zz", "http://host/%zz"},
      {"1http://host/x", "1http://host/x"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(parse_base_url(url), origin) << url;
}

TEST(EndpointCapacity, TargetFollowsThroughputWithinFloorAndCap) {
  constexpr std::uint64_t k32MiB = 32 * kMiB;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint64_t batch, weight;
    std::optional<double> ewma;
    std::uint64_t target;
  };
  // Per unit of weight the target is three seconds of average throughput, but at least the batch
  // and at most 32 MiB unless the batch itself is larger. So 1e6 bytes per second give 3,000,000,
  // and weight 2 makes it 6,000,000. Without a positive average the batch alone counts, and NaN is
  // treated the same way. Results too large for 64 bits saturate: 2^63 × 2 becomes kMax instead of
  // 0.
  const std::vector<Case> cases = {
      {1000, 1, std::nullopt, 1000},
      {0, 1, std::nullopt, 1},  // an empty batch still counts as one byte
      {1000, 2, std::nullopt, 2000},
      {1000, 1, 1e6, 3'000'000},
      {1000, 2, 1e6, 6'000'000},
      {1000, 1, 1e9, k32MiB},
      {1000, 3, 1e9, 3 * k32MiB},
      {64 * kMiB, 1, 1e9, 64 * kMiB},  // one large batch beats the cap
      {1, 1, 0.5, 2},                  // 1.5 rounds away from zero
      {1, 1, 0.49, 1},
      {1000, 1, 0.5, 1000},
      {1000, 1, -5.0, 1000},
      {1000, 1, nan, 1000},
      {1000, 1, inf, k32MiB},
      {kMax, 2, std::nullopt, kMax},
      {kMax / 2 + 1, 2, 1.0, kMax},
      {1, std::uint64_t{1} << 40, 1e7, kMax},  // weight × 32 MiB passes 2^64
      {1, std::uint64_t{1} << 39, std::nullopt, std::uint64_t{1} << 39},
  };
  for (const auto& c : cases) {
    // In the failure message -1 stands for no average.
    EXPECT_EQ(target_in_flight_bytes(c.batch, c.weight, c.ewma), c.target)
        << c.batch << " x" << c.weight << " ewma " << c.ewma.value_or(-1);
  }
}

// One candidate as the choice sees it, described by its state.
struct Described {
  std::optional<double> ewma{};
  std::optional<double> large{};
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
  std::uint64_t cooldown_until = 0;  // > 0: a counted failure not yet lifted
  std::uint64_t weight = 1;
};

EndpointCandidate candidate(const Described& d, std::uint64_t batch, std::uint64_t now) {
  EndpointState state;
  state.throughput_ewma = d.ewma;
  state.large_throughput_ewma = d.large;
  state.in_flight_requests = d.requests;
  state.in_flight_bytes = d.bytes;
  // Zero means no cool-down. For other values the failure gets a higher generation than the
  // success, because a newer success would lift the cool-down.
  if (d.cooldown_until > 0) {
    state.cooldown_until_ms = d.cooldown_until;
    state.last_failure_generation = 2;
    state.last_success_generation = 1;
  }
  return make_candidate(state, d.weight, batch, now);
}

// Cooling endpoints drop out first, then slow ones, then full ones. Among the rest the largest
// deficit (target minus bytes in flight) wins, then fewer requests, then fewer bytes, then
// rotation order.
TEST(EndpointChoice, RulesInOrderOfPrecedence) {
  constexpr std::uint64_t now = kStart;
  // With this batch an average of 2000 gives a target of 6000 and one of 1000 gives 3000. In the
  // fewer-bytes case 6000 - 3100 and 3000 - 100 both leave 2900, with one request each, so only
  // the bytes in flight can decide.
  constexpr std::uint64_t batch = 1000;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<Described> candidates;  // rotation order
    // An index into candidates; empty means that the caller has to wait.
    std::optional<std::size_t> chosen;
    std::chrono::milliseconds wait;
  };
  // An endpoint is slow when its large-transfer average times eight is still below the best one:
  // 1e6 loses to 9e6 but not to 8e6. The best is taken from endpoints that are not cooling, and a
  // slow endpoint stays excluded even if the fast one is full. If every endpoint cools, the wait
  // lasts until the first cool-down ends. If some are merely full it is at most 250 ms, or less
  // when a cool-down ends sooner, as with the 100 ms case.
  const std::vector<Case> cases = {
      {"tie keeps rotation order", {{}, {}}, 0, 0ms},
      {"largest deficit beats rotation order", {{.ewma = 1e5}, {.ewma = 2e5}}, 1, 0ms},
      {"deficit counts in-flight bytes", {{.ewma = 2e5, .bytes = 400'000}, {.ewma = 1e5, .bytes = 0}}, 1, 0ms},
      {"equal deficit: fewer requests", {{.ewma = 1e5, .requests = 2, .bytes = 100}, {.ewma = 1e5, .requests = 1, .bytes = 100}}, 1, 0ms},
      {"equal deficit and requests: fewer bytes",
       {{.ewma = 2000, .requests = 1, .bytes = 3100}, {.ewma = 1000, .requests = 1, .bytes = 100}}, 1, 0ms},
      {"without throughput one request per base URL", {{.requests = 1, .bytes = 0}, {.requests = 0, .bytes = 999}}, 1, 0ms},
      {"weight two allows a second request", {{.requests = 1, .bytes = 1000, .weight = 2}}, 0, 0ms},
      {"full without throughput waits", {{.requests = 1, .bytes = 0}}, std::nullopt, 250ms},
      {"bytes at target waits", {{.ewma = 1e3, .requests = 1, .bytes = 3000}}, std::nullopt, 250ms},
      {"cooling is skipped", {{.cooldown_until = now + 10}, {.requests = 0, .bytes = 500}}, 1, 0ms},
      {"every endpoint cooling: until the first ends",
       {{.cooldown_until = now + 30'000}, {.cooldown_until = now + 15'000}}, std::nullopt, 15'000ms},
      {"full and cooling soon: until it ends", {{.requests = 1}, {.cooldown_until = now + 100}}, std::nullopt, 100ms},
      {"full and cooling long: 250 ms", {{.requests = 1}, {.cooldown_until = now + 1000}}, std::nullopt, 250ms},
      {"expired cool-down is usable", {{.cooldown_until = now}}, 0, 0ms},
      {"slow endpoint skipped", {{.ewma = 1e9, .large = 1e6}, {.ewma = 1e6, .large = 9e6}}, 1, 0ms},
      {"exactly eight times slower is not slow", {{.ewma = 1e9, .large = 1e6}, {.ewma = 1e6, .large = 8e6}}, 0, 0ms},
      {"slow endpoint left out makes a wait", {{.ewma = 1e9, .large = 1e6}, {.ewma = 1e3, .large = 9e6, .requests = 1, .bytes = 3000}}, std::nullopt, 250ms},
      {"filter off when the fast one cools", {{.ewma = 1e6, .large = 1e6}, {.large = 9e6, .cooldown_until = now + 5}}, 0, 0ms},
      {"no large average is never slow", {{.ewma = 1e9}, {.ewma = 1e6, .large = 9e6}}, 0, 0ms},
      {"NaN never becomes the best", {{.ewma = 1e6, .large = 1e6}, {.ewma = 1e3, .large = nan}}, 0, 0ms},
  };
  for (const auto& c : cases) {
    std::vector<EndpointCandidate> built;
    for (const auto& d : c.candidates) built.push_back(candidate(d, batch, now));
    const auto choice = choose_endpoint(built, now);
    EXPECT_EQ(choice.chosen, c.chosen) << c.name;
    // The wait only has a meaning when nothing was chosen.
    if (!c.chosen) {
      EXPECT_EQ(choice.wait, c.wait) << c.name;
    }
  }
}

TEST(EndpointGroupScheduler, MissingOrEmptyGroupFailsAndChangesNothing) {
  // The single scripted value is there to be left over: failing calls must not draw from it.
  Fixture f({{1, {"https://a.example"}}, {2, {}}}, {0});
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {7, "Invalid state: Missing endpoint group 7 for download"},
      {65535, "Invalid state: Missing endpoint group 65535 for download"},
      {2, "Invalid state: Endpoint group 2 has no base URLs"},
  };
  for (const auto& [group, text] : cases) {
    auto reserved = f.scheduler->reserve(group, 10);
    ASSERT_FALSE(reserved.has_value());
    EXPECT_TRUE(reserved.error().is<PatcherError::InvalidState>());
    EXPECT_EQ(reserved.error().to_string(), text);
    auto selected = f.scheduler->select_next_endpoint(group);
    ASSERT_FALSE(selected.has_value());
    EXPECT_EQ(selected.error().to_string(), text);
  }
  // Six failed calls have left the random value unused, and the first success below still gets
  // generation 1.
  EXPECT_EQ(f.random->left(), 1u);
  auto first = f.scheduler->select_next_endpoint(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->selection_generation, 1u);
}

TEST(EndpointGroupScheduler, ReserveRotatesFromARandomStart) {
  Fixture f({{3, {"https://a.example", "https://b.example", "https://c.example"}}}, {kMax - 1});
  // 2^64 - 2 is 2 modulo 3: the first reservation starts at the third URL.
  std::vector<std::string> order;
  std::vector<std::uint64_t> generations;
  for (int i = 0; i < 4; ++i) {
    // The selection is destroyed at the end of each round, so all three endpoints are idle again
    // and rotation alone decides.
    auto s = f.reserve(3, 100);
    order.push_back(s.endpoint_base_url());
    generations.push_back(s.selection_generation());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"https://c.example", "https://a.example", "https://b.example",
                                             "https://c.example"}));
  EXPECT_EQ(generations, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(EndpointGroupScheduler, UniformStartRejectsTheBiasedTail) {
  // For a bound of 3 the last usable value is 2^64 - 2; 2^64 - 1 is redrawn.
  ScriptedRandom random({kMax, kMax - 1, 4});
  // 2^64 is one more than a multiple of 3, so keeping all values would favour remainder 0. The
  // call skips kMax and uses the second value, whose remainder is 2; the next call takes 4 and
  // gives 1.
  EXPECT_EQ(uniform_below(random, 3), (kMax - 1) % 3);
  EXPECT_EQ(uniform_below(random, 3), 1u);
  EXPECT_EQ(random.left(), 0u);
}

TEST(EndpointGroupScheduler, SharedOriginIsOneEndpointOfWeightTwo) {
  // Two URLs with one origin double its weight: without a throughput average it takes two requests
  // at once, and the target is twice the batch.
  Fixture f({{1, {"https://a.example/one", "https://a.example/two"}}});
  runtime::log::CaptureScope capture;
  auto first = f.reserve(1, 1000);
  auto second = f.reserve(1, 1000);
  EXPECT_EQ(first.endpoint_origin(), "https://a.example");
  EXPECT_EQ(second.endpoint_weight(), 2u);
  // Both slots are taken and no cool-down is running, so the standard 250 ms wait applies.
  EXPECT_EQ(f.wait(1, 1000), 250ms);
  const auto state = f.state("https://a.example");
  EXPECT_EQ(state.in_flight_requests, 2u);
  EXPECT_EQ(state.in_flight_bytes, 2000u);

  const auto events = capture.sink().find("Reserved patch endpoint capacity");
  // The attempt that had to wait logged no reservation.
  ASSERT_EQ(events.size(), 2u);
  // The figures describe the second reservation as it found the endpoint: a target of 2 × 1000
  // minus the 1000 bytes of the first leaves a deficit of 1000. An absent average is logged as 0.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"endpoint_group_id", "1"},        {"endpoint_base_url", "https://a.example/two"},
      {"endpoint_origin", "https://a.example"}, {"selection_generation", "2"},
      {"batch_bytes", "1000"},           {"endpoint_weight", "2"},
      {"target_queue_bytes", "2000"},    {"in_flight_bytes_before", "1000"},
      {"in_flight_requests_before", "1"}, {"queue_deficit_bytes", "1000"},
      {"ewma_mib_s", "0"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(field_of(events[1], name), value) << name;
  EXPECT_EQ(events[1].level, runtime::log::Level::Debug);
  EXPECT_EQ(events[1].target, "patcher::patch::endpoint_groups::scheduler");

  // Giving back one of the two slots is enough for another reservation to succeed.
  first.release();
  EXPECT_NO_FATAL_FAILURE(f.reserve(1, 1000));
}

TEST(EndpointGroupScheduler, ReleaseCountsOnceAndDroppedSelectionsRelease) {
  Fixture f({{1, {"https://a.example"}}});
  auto s = f.reserve(1, 700);
  // The first release returns the endpoint's counts after the release; repeated calls return
  // nothing and subtract nothing.
  const auto first = s.release();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->in_flight_requests, 0u);
  EXPECT_EQ(first->in_flight_bytes, 0u);
  EXPECT_FALSE(s.release().has_value());
  EXPECT_TRUE(s.released());

  {
    auto held = f.reserve(1, 300);
    // The capacity moves along with the selection. Both objects die at the closing brace, yet the
    // 300 bytes may be given back only once.
    auto moved = std::move(held);
    EXPECT_FALSE(held.release().has_value());  // NOLINT: moved-from does nothing
    EXPECT_EQ(f.state("https://a.example").in_flight_bytes, 300u);
  }
  EXPECT_EQ(f.state("https://a.example").in_flight_requests, 0u);
  EXPECT_EQ(f.state("https://a.example").in_flight_bytes, 0u);
}

TEST(EndpointGroupScheduler, InFlightCountersSaturate) {
  // Weight 2 is needed so that both reservations can be held at the same time.
  Fixture f({{1, {"https://a.example/x", "https://a.example/y"}}});
  auto a = f.reserve(1, std::uint64_t{1} << 63);
  auto b = f.reserve(1, std::uint64_t{1} << 63);
  // 2^63 + 2^63 would wrap to 0, so the sum stops at 2^64 - 1. Releasing a then leaves 2^63 - 1,
  // less than b's share, and the second subtraction has to stop at 0.
  EXPECT_EQ(f.state("https://a.example").in_flight_bytes, kMax);
  a.release();
  b.release();
  EXPECT_EQ(f.state("https://a.example").in_flight_bytes, 0u);
  EXPECT_EQ(f.state("https://a.example").in_flight_requests, 0u);
}

// Each failure in a row adds 15 s to the cool-down, up to 60 s from the fourth on.
TEST(EndpointGroupScheduler, ConsecutiveFailuresCoolDownLongerAndLogTheFigures) {
  Fixture f({{4, {"https://a.example/c"}}});
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {1, 15000}, {2, 30000}, {3, 45000}, {4, 60000}, {5, 60000}, {6, 60000}};
  for (const auto& [failures, cooldown] : cases) {
    // A new capture per round, so that exactly one event of each kind is expected.
    runtime::log::CaptureScope capture;
    auto s = f.reserve(4, 500);
    // The fake clock stands still until the advance at the end of the round, so the cool-down end
    // can be compared exactly.
    const auto now = f.clock->unix_ms();
    f.scheduler->release_after_failure(s, "http status 503 for x");
    EXPECT_TRUE(s.released());

    const auto state = f.state("https://a.example");
    EXPECT_EQ(state.consecutive_failures, failures);
    EXPECT_EQ(state.cooldown_until_ms, now + cooldown);
    // The selection still knows its generation after it has been released.
    EXPECT_EQ(state.last_failure_generation, s.selection_generation());
    EXPECT_EQ(state.in_flight_requests, 0u);

    const auto cooling = capture.sink().find("Cooling down patch endpoint after download failure");
    ASSERT_EQ(cooling.size(), 1u);
    EXPECT_EQ(cooling[0].level, runtime::log::Level::Info);
    EXPECT_EQ(field_of(cooling[0], "endpoint_group_id"), "4");
    EXPECT_EQ(field_of(cooling[0], "endpoint_base_url"), "https://a.example/c");
    EXPECT_EQ(field_of(cooling[0], "endpoint_origin"), "https://a.example");
    EXPECT_EQ(field_of(cooling[0], "selection_generation"), std::to_string(s.selection_generation()));
    EXPECT_EQ(field_of(cooling[0], "consecutive_failures"), std::to_string(failures));
    EXPECT_EQ(field_of(cooling[0], "cooldown_ms"), std::to_string(cooldown));
    EXPECT_EQ(field_of(cooling[0], "error"), "http status 503 for x");
    const auto released = capture.sink().find("Released patch endpoint capacity after failure");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(field_of(released[0], "in_flight_requests_after"), "0");
    EXPECT_EQ(field_of(released[0], "in_flight_bytes_after"), "0");
    // Moves exactly to the end of the cool-down, where the endpoint can be reserved again. The
    // failure count is unaffected by this; only a success would reset it.
    f.clock->advance(cooldown);
  }
}

TEST(EndpointGroupScheduler, CoolDownHoldsUntilItsEndThenLifts) {
  struct Case {
    std::uint64_t after_ms;
    std::chrono::milliseconds wait;  // 0: a selection
  };
  // One failure cools for 15,000 ms and the wait is whatever remains of that. The end itself no
  // longer counts as cooling: 14,999 ms in, 1 ms is left, and at 15,000 the reservation succeeds.
  const std::vector<Case> cases = {{0, 15000ms}, {1, 14999ms}, {14999, 1ms}, {15000, 0ms}, {99999, 0ms}};
  for (const auto& c : cases) {
    Fixture f({{1, {"https://a.example"}}});
    auto s = f.reserve(1, 10);
    f.scheduler->release_after_failure(s, "boom");
    f.clock->advance(c.after_ms);
    if (c.wait > 0ms) {
      EXPECT_EQ(f.wait(1, 10), c.wait) << c.after_ms;
    } else {
      EXPECT_NO_FATAL_FAILURE(f.reserve(1, 10)) << c.after_ms;
    }
  }
}

TEST(EndpointGroupScheduler, CoolDownEndSaturatesAtTheEndOfTime) {
  Fixture f({{1, {"https://a.example"}}});
  f.clock->set(kMax - 5);
  auto s = f.reserve(1, 10);
  f.scheduler->release_after_failure(s, "boom");
  // Adding 15,000 ms to kMax - 5 would wrap to a time long past, and the endpoint would not cool
  // at all. With the end held at kMax, 5 ms remain.
  EXPECT_EQ(f.state("https://a.example").cooldown_until_ms, kMax);
  EXPECT_EQ(f.wait(1, 10), 5ms);
}

TEST(EndpointGroupScheduler, TrafficMovesOffACoolingEndpoint) {
  Fixture f({{1, {"https://a.example", "https://b.example"}}});
  auto s = f.reserve(1, 10);
  ASSERT_EQ(s.endpoint_base_url(), "https://a.example");
  f.scheduler->release_after_failure(s, "http status 503");
  // Each selection is released at the end of its round, so b has room again for the next. The
  // cursor keeps moving, but a stays out whenever its turn comes.
  for (int i = 0; i < 3; ++i) {
    auto next = f.reserve(1, 10);
    EXPECT_EQ(next.endpoint_base_url(), "https://b.example");
  }
}

// Outcomes of two overlapping selections (generations 2 and 3) on one
// endpoint that already has a throughput average.
TEST(EndpointGroupScheduler, GenerationsKeepOlderOutcomesFromUndoingNewerOnes) {
  enum class Op { Success, Failure };
  struct Step {
    int which;  // 0: generation 2, 1: generation 3
    Op op;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool cooling;
    std::uint64_t failures;
    std::vector<std::string> stale_messages;
  };
  const std::string stale_failure = "Ignoring stale endpoint failure because a newer selection already succeeded or failed";
  const std::string stale_success = "Ignoring stale endpoint success because a newer failure is recorded";
  const std::vector<Case> cases = {
      {"older failure after newer success", {{1, Op::Success}, {0, Op::Failure}}, false, 0, {stale_failure}},
      {"older success after newer failure", {{1, Op::Failure}, {0, Op::Success}}, true, 1, {stale_success}},
      {"newer success lifts the cool-down", {{0, Op::Failure}, {1, Op::Success}}, false, 0, {}},
      {"two failures in order both count", {{0, Op::Failure}, {1, Op::Failure}}, true, 2, {}},
      {"older failure after newer failure", {{1, Op::Failure}, {0, Op::Failure}}, true, 1, {stale_failure}},
  };
  for (const auto& c : cases) {
    Fixture f({{1, {"https://a.example"}}});
    {
      auto primer = f.reserve(1, 1000);
      // Gives an average of 1,000,000 bytes per second and so a target of 3,000,000. Without it
      // the endpoint would take one request at a time, and the two selections below could not
      // overlap. The primer also uses up generation 1.
      f.scheduler->record_success(primer, 1'000'000, 1s);
    }
    std::vector<EndpointSelection> selections;
    selections.push_back(f.reserve(1, 1000));
    selections.push_back(f.reserve(1, 1000));
    // Fatal, because the steps below rely on the two selections having generations 2 and 3.
    ASSERT_EQ(selections[1].selection_generation(), 3u);
    // Created after the setup, so only outcomes of the steps are captured.
    runtime::log::CaptureScope capture;
    for (const auto& step : c.steps) {
      auto& s = selections[static_cast<std::size_t>(step.which)];
      if (step.op == Op::Success) {
        f.scheduler->record_success(s, 1000, 1ms);
      } else {
        f.scheduler->release_after_failure(s, "reset");
      }
    }
    const auto state = f.state("https://a.example");
    // The effective end is compared with the clock, as a newer success can cancel a cool-down
    // before its time is up.
    EXPECT_EQ(f.clock->unix_ms() < state.effective_cooldown_until_ms(), c.cooling) << c.name;
    EXPECT_EQ(state.consecutive_failures, c.failures) << c.name;
    // A stale outcome is ignored for health but still gives its capacity back.
    EXPECT_EQ(state.in_flight_requests, 0u) << c.name;
    std::vector<std::string> stale;
    for (const auto& e : capture.sink().events()) {
      if (e.message.starts_with("Ignoring stale")) {
        stale.push_back(e.message);
        // In each case it is the older selection whose outcome can be stale.
        EXPECT_EQ(field_of(e, "selection_generation"), "2") << c.name;
      }
    }
    EXPECT_EQ(stale, c.stale_messages) << c.name;
  }
}

TEST(EndpointGroupScheduler, SuccessesFeedTheThroughputAverages) {
  struct Transfer {
    std::uint64_t bytes;
    std::chrono::nanoseconds elapsed;
  };
  struct Case {
    std::string name;
    std::vector<Transfer> transfers;
    std::optional<double> ewma;
    std::optional<double> large;
  };
  const double mib = static_cast<double>(kMiB);
  // The second average is 0.65 × 1 MiB + 0.35 × 2 MiB, or 1.35 MiB per second. A transfer of 1 MiB
  // counts as large and one of 1000 bytes does not. A rate needs both bytes and time, so a zero in
  // either leaves the averages unset rather than adding a rate of zero or dividing by zero.
  const std::vector<Case> cases = {
      {"first measurement is taken as is", {{kMiB, 1s}}, mib, mib},
      {"then 0.65 old + 0.35 new", {{kMiB, 1s}, {2 * kMiB, 1s}}, 0.65 * mib + 0.35 * 2 * mib, 0.65 * mib + 0.35 * 2 * mib},
      {"small transfers skip the large average", {{1000, 1s}}, 1000.0, std::nullopt},
      {"no bytes: no measurement", {{0, 1s}}, std::nullopt, std::nullopt},
      {"no time: no measurement", {{1000, 0ns}}, std::nullopt, std::nullopt},
      {"half a second doubles the rate", {{kMiB, 500ms}}, 2 * mib, 2 * mib},
  };
  for (const auto& c : cases) {
    Fixture f({{1, {"https://a.example"}}});
    runtime::log::CaptureScope capture;
    for (const auto& t : c.transfers) {
      // The 10 reserved bytes do not matter for the rate, which comes from the bytes and time
      // passed to record_success.
      auto s = f.reserve(1, 10);
      f.scheduler->record_success(s, t.bytes, t.elapsed);
    }
    const auto state = f.state("https://a.example");
    // Fatal, so the averages are only dereferenced when both sides have one.
    ASSERT_EQ(state.throughput_ewma.has_value(), c.ewma.has_value()) << c.name;
    if (c.ewma) {
      EXPECT_DOUBLE_EQ(*state.throughput_ewma, *c.ewma) << c.name;
    }
    ASSERT_EQ(state.large_throughput_ewma.has_value(), c.large.has_value()) << c.name;
    if (c.large) {
      EXPECT_DOUBLE_EQ(*state.large_throughput_ewma, *c.large) << c.name;
    }
    const auto released = capture.sink().find("Released patch endpoint capacity after success");
    // Every success logs its release, even when it gave no measurement.
    ASSERT_EQ(released.size(), c.transfers.size()) << c.name;
    EXPECT_EQ(field_of(released.back(), "in_flight_requests_after"), "0");
    EXPECT_EQ(field_of(released.back(), "ewma_mib_s"), fmt::format("{}", c.ewma.value_or(0.0) / mib)) << c.name;
  }
}

TEST(EndpointGroupScheduler, FailureResetsAveragesUntilTheNextSuccess) {
  Fixture f({{1, {"https://a.example"}}});
  auto ok = f.reserve(1, 10);
  f.scheduler->record_success(ok, 2 * kMiB, 1s);
  auto bad = f.reserve(1, 10);
  f.scheduler->release_after_failure(bad, "reset");
  auto state = f.state("https://a.example");
  EXPECT_FALSE(state.throughput_ewma.has_value());
  EXPECT_FALSE(state.large_throughput_ewma.has_value());
  // A first failure cools for 15,000 ms, so the endpoint can be reserved again right at this
  // point.
  f.clock->advance(15000);
  auto again = f.reserve(1, 10);
  f.scheduler->record_success(again, kMiB, 1s);
  state = f.state("https://a.example");
  // The new rate is taken as it is. Had the old 2 MiB per second survived, the result would be
  // 0.65 × 2 + 0.35 × 1 = 1.65 MiB.
  EXPECT_DOUBLE_EQ(state.throughput_ewma.value_or(0), static_cast<double>(kMiB));
  EXPECT_EQ(state.consecutive_failures, 0u);
  EXPECT_EQ(state.cooldown_until_ms, 0u);
}

TEST(EndpointGroupScheduler, SlowEndpointIsPassedOverWhileAFastOneHasRoom) {
  Fixture f({{1, {"https://slow.example", "https://fast.example"}}, {8, {"https://slow.example"}}, {9, {"https://fast.example"}}});
  // Measurements through single-URL groups of the same origins.
  auto slow = f.reserve(8, 10);
  // This is 0.1 MiB per second against 8 MiB for the other origin, a factor of 80 and well beyond
  // the eight at which an endpoint counts as slow. Both transfers are big enough for the large
  // average, which that comparison needs.
  f.scheduler->record_success(slow, kMiB, 10s);
  auto fast = f.reserve(9, 10);
  f.scheduler->record_success(fast, 8 * kMiB, 1s);
  for (int i = 0; i < 4; ++i) {
    auto s = f.reserve(1, 10);
    EXPECT_EQ(s.endpoint_base_url(), "https://fast.example") << i;
  }
}

TEST(SelectNextEndpoint, StartsAtTheFirstEndpointNotCoolingDown) {
  struct Case {
    std::string name;
    std::uint64_t random_start;
    std::vector<std::uint16_t> cooled;  // own groups: 10 = a, 11 = b, 12 = c
    std::size_t start_index;
    bool all_cooling_logged;
  };
  // The search begins at the cursor and goes forward, wrapping at the end: from position 2 with c
  // cooling it reaches 0. If nothing is usable the cursor position itself is returned, so unlike
  // reserve this call never asks for a wait.
  const std::vector<Case> cases = {
      {"none cooling", 0, {}, 0, false},
      {"first cooling", 0, {10}, 1, false},
      {"two cooling", 0, {10, 11}, 2, false},
      {"wraps around", 2, {12}, 0, false},
      {"skips only cooling ones", 1, {11}, 2, false},
      {"all cooling keeps the cursor position", 1, {10, 11, 12}, 1, true},
  };
  for (const auto& c : cases) {
    // Each cooled group draws a value for its own cursor before group 1 is first used, so the
    // zeros come first and random_start is left for group 1.
    std::deque<std::uint64_t> script(c.cooled.size(), 0);
    script.push_back(c.random_start);
    Fixture f({{1, {"https://a.example", "https://b.example", "https://c.example"}},
               {10, {"https://a.example/x"}},
               {11, {"https://b.example/x"}},
               {12, {"https://c.example/x"}}},
              script);
    // Cooling through groups with the same origins marks the endpoints without moving the cursor
    // of group 1.
    for (auto g : c.cooled) f.cool(g);
    runtime::log::CaptureScope capture;
    auto selected = f.scheduler->select_next_endpoint(1);
    ASSERT_TRUE(selected.has_value()) << c.name;
    EXPECT_EQ(selected->start_index, c.start_index) << c.name;
    EXPECT_EQ(selected->base_urls.size(), 3u);
    // Every cool call reserved once and took a generation, although in another group.
    EXPECT_EQ(selected->selection_generation, c.cooled.size() + 1) << c.name;
    const auto logged = capture.sink().find("All endpoints in group are cooling down; selecting next endpoint anyway");
    ASSERT_EQ(logged.size(), c.all_cooling_logged ? 1u : 0u) << c.name;
    if (c.all_cooling_logged) {
      EXPECT_EQ(logged[0].level, runtime::log::Level::Debug);
      EXPECT_EQ(field_of(logged[0], "endpoint_group_id"), "1");
      EXPECT_EQ(field_of(logged[0], "endpoint_count"), "3");
    }
  }
}

TEST(SelectNextEndpoint, AdvancesTheSharedCursorAndGenerationAndWritesNoState) {
  Fixture f({{1, {"https://a.example", "https://b.example", "https://c.example"}}}, {1});
  std::vector<std::size_t> starts;
  std::vector<std::uint64_t> generations;
  for (int i = 0; i < 3; ++i) {
    auto s = f.scheduler->select_next_endpoint(1);
    ASSERT_TRUE(s.has_value());
    starts.push_back(s->start_index);
    generations.push_back(s->selection_generation);
  }
  // The cursor starts at the scripted 1 and wraps after the third URL.
  EXPECT_EQ(starts, (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(generations, (std::vector<std::uint64_t>{1, 2, 3}));
  // Selecting in this way reserves nothing and creates no entry for the origin.
  EXPECT_FALSE(f.scheduler->endpoint_state("https://b.example").has_value());

  // Reservations use the same cursor and generation counter.
  auto r = f.reserve(1, 10);
  // After three selections the cursor is back at 1. All endpoints are idle and tie, so the
  // reservation follows the cursor.
  EXPECT_EQ(r.endpoint_base_url(), "https://b.example");
  EXPECT_EQ(r.selection_generation(), 4u);
  auto next = f.scheduler->select_next_endpoint(1);
  EXPECT_EQ(next->start_index, 2u);
  EXPECT_EQ(next->selection_generation, 5u);
}

TEST(SelectNextEndpoint, ExpiredOrLiftedCoolDownIsNotCooling) {
  // Group 10 names the origin of a twice, which allows the two overlapping reservations further
  // down. Groups 10 and 1 draw one scripted value each.
  Fixture f({{1, {"https://a.example", "https://b.example"}}, {10, {"https://a.example/x", "https://a.example/y"}}},
            {0, 0});
  // The cursor of group 1 moves by one per call from its own position, not from the index that was
  // returned. That is why index 1 comes up twice in a row below.
  f.cool(10);
  EXPECT_EQ(f.scheduler->select_next_endpoint(1)->start_index, 1u);  // cursor 0: a cools
  f.clock->advance(15000);
  EXPECT_EQ(f.scheduler->select_next_endpoint(1)->start_index, 1u);  // cursor 1: b
  EXPECT_EQ(f.scheduler->select_next_endpoint(1)->start_index, 0u);  // cursor 0: a, expired

  auto older = f.reserve(10, 1);
  auto newer = f.reserve(10, 1);
  // The clock does not move after this, so only the success of newer can end the cool-down.
  f.scheduler->release_after_failure(older, "reset");
  EXPECT_EQ(f.scheduler->select_next_endpoint(1)->start_index, 1u);  // cursor 1: b
  EXPECT_EQ(f.scheduler->select_next_endpoint(1)->start_index, 1u);  // cursor 0: a cools again
  // newer holds the higher generation, so its success counts although it arrives after the
  // failure.
  f.scheduler->record_success(newer, 1000, 1s);
  EXPECT_EQ(f.scheduler->select_next_endpoint(1)->start_index, 1u);  // cursor 1: b
  EXPECT_EQ(f.scheduler->select_next_endpoint(1)->start_index, 0u);  // cursor 0: a, lifted
}

TEST(EndpointGroupScheduler, ConcurrentUseKeepsTheCountsExact) {
  // One scripted value is enough, because the threads share a single group whose start is drawn
  // once. A second draw would be reported as a failure.
  Fixture f({{1, {"https://a.example", "https://b.example/x", "https://b.example/y"}}}, {0});
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<std::uint64_t> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Counted before the call and for both kinds, because a reservation that ends in a wait
        // takes a generation too.
        calls.fetch_add(1);
        if (i % 5 == 0) {
          // In a worker thread a failed ASSERT only leaves this lambda; the other threads carry
          // on.
          ASSERT_TRUE(f.scheduler->select_next_endpoint(1).has_value());
          continue;
        }
        // The batch size differs per thread, so returning another selection's bytes would show up
        // in the final totals.
        auto r = f.scheduler->reserve(1, 100 + static_cast<std::uint64_t>(t));
        ASSERT_TRUE(r.has_value());
        if (auto* s = std::get_if<EndpointSelection>(&*r)) {
          // Mixes the three ways of giving capacity back, so that updates to averages, cool-downs
          // and counters interleave.
          switch (i % 3) {
            case 0: f.scheduler->record_success(*s, 10000, 1ms); break;
            case 1: f.scheduler->release_after_failure(*s, "boom"); break;
            default: s->release(); break;
          }
        } else {
          f.clock->advance(1000);  // lets cool-downs run out
        }
      }
    });
  }
  // The captured locals and the final counts may only be used once every thread has ended.
  for (auto& th : threads) th.join();
  for (const auto* origin : {"https://a.example", "https://b.example"}) {
    const auto state = f.state(origin);
    EXPECT_EQ(state.in_flight_requests, 0u) << origin;
    EXPECT_EQ(state.in_flight_bytes, 0u) << origin;
  }
  // 8 × 2000 calls give 16,000 generations, so this one must be 16,001; a lost or repeated number
  // would show here.
  EXPECT_EQ(f.scheduler->select_next_endpoint(1)->selection_generation, calls.load() + 1);
}

}  // namespace
}  // namespace patcher::patch::endpoint_groups
