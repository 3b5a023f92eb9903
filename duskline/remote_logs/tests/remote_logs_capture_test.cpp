/*
 * Checks how a log event becomes a RemoteLogRecord, and how the bounded channel behind it takes,
 * refuses and hands out records. The capture tests install a dispatcher with the remote layer as
 * its only sink, log through the normal calls and read the records back from the channel. The
 * channel tests skip logging and call offer and try_receive directly, first on one thread and then
 * with four producers.
 */
#include "duskline/remote_logs/capture_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "runtime/log_thread.hpp"

namespace duskline::remote_logs {
namespace {
namespace log = runtime::log;
using Attrs = std::vector<std::pair<std::string, std::string>>;

// Logs through a dispatcher whose only sink is the remote layer.
struct Capture {
  // Must stay declared before guard: members are initialised in declaration order, and the guard's
  // initializer hands this channel to the layer.
  std::shared_ptr<RemoteLogChannel> channel = std::make_shared<RemoteLogChannel>();
  log::ContextGuard guard{{std::make_shared<log::Dispatcher>(
                               log::Level::Trace, std::vector<std::shared_ptr<log::Sink>>{std::make_shared<RemoteLogLayer>(channel)}),
                           {}}};
  // Takes what is queued now and does not wait for more, so call it after the logging under test
  // has finished.
  std::vector<RemoteLogRecord> take() {
    std::vector<RemoteLogRecord> out;
    while (auto r = channel->try_receive()) out.push_back(std::move(*r));
    return out;
  }
};

// The attributes before the fixed trailer (log.target, code.*, thread.*).
Attrs leading(const RemoteLogRecord& r) {
  Attrs out;
  for (const auto& a : r.attributes) {
    if (a.first == "log.target") break;
    out.push_back(a);
  }
  return out;
}

// The first match wins, as keys may repeat. A missing key gives nullopt, which keeps it apart from
// an empty value.
std::optional<std::string> attr(const RemoteLogRecord& r, std::string_view key) {
  for (const auto& [k, v] : r.attributes) {
    if (k == key) return v;
  }
  return std::nullopt;
}

TEST(RemoteLogsCapture, FieldAndSpanAttributeTable) {
  Capture c;
  const std::vector<std::uint8_t> bytes{0x0a, 0xff};
  {
    // One field of each kind, to pin the text form: bytes become lower-case hex in brackets, and
    // 1.0 loses its fraction and becomes 1.
    log::info("duskline::api", "plain", {log::bytes_field("b", bytes), log::field("f", false), log::field("n", -5),
                                          log::field("x", 1.0), log::field("y", 0.1)});
  }
  {
    log::Span outer(log::Level::Info, "duskline::registry_client", "registry_request", {log::field("route", "/products")});
    // Sits between two spans that are reported, yet the expected attributes have no entry for it.
    log::Span unrelated(log::Level::Info, "duskline::registry_client", "decode");
    log::Span inner(log::Level::Info, "duskline::registry_client", "registry_request", {log::field("attempt", 2)});
    // Recorded after the span was opened, so status must follow attempt, the field given at the
    // start.
    inner.record(log::field("status", 503));
    log::warn("duskline::registry_client", "retrying", {log::field("delay_ms", 200)});
  }
  {
    // The event inside this span must carry neither the span's name nor its field k.
    log::Span unrelated(log::Level::Info, "t", "other", {log::field("k", "v")});
    log::info("t", "outside");
  }
  const auto records = c.take();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(leading(records[0]), (Attrs{{"b", "[0a ff]"}, {"f", "false"}, {"n", "-5"}, {"x", "1"}, {"y", "0.1"}}));
  // The event's own field comes first. Then each reported span, outermost first, adds a
  // tracing.span entry followed by its fields, which is why that key appears twice.
  EXPECT_EQ(leading(records[1]), (Attrs{{"delay_ms", "200"},
                                        {"tracing.span", "registry_request"},
                                        {"route", "/products"},
                                        {"tracing.span", "registry_request"},
                                        {"attempt", "2"},
                                        {"status", "503"}}));
  EXPECT_EQ(leading(records[2]), Attrs{});
  EXPECT_EQ(records[1].level, log::Level::Warn);
  EXPECT_EQ(records[1].body, "retrying");
}

TEST(RemoteLogsCapture, TrailerBodyAndOwnTarget) {
  Capture c;
  log::info("duskline::api", "");                        // empty message: the target is the body
  log::info("duskline::remote_logs::worker", "own");     // never captured
  log::info("duskline::remote_logsx", "prefix only");   // also starts with the text: not captured
  // A field named message takes the place of the call's text: the body is "from field", not "x".
  log::info("duskline::api", "x", {log::field("message", "from field")});
  const auto records = c.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].body, "duskline::api");
  EXPECT_EQ(records[1].body, "from field");
  const auto& r = records[0];
  // Collected in order, so the comparison pins the sequence of the trailer too. This event has no
  // fields of its own, so the trailer is all there is.
  const std::vector<std::string> keys = [&] {
    std::vector<std::string> k;
    for (const auto& a : r.attributes) k.push_back(a.first);
    return k;
  }();
  EXPECT_EQ(keys, (std::vector<std::string>{"log.target", "code.namespace", "code.filepath", "code.line_number", "thread.name", "thread.id"}));
  EXPECT_EQ(attr(r, "log.target"), "duskline::api");
  EXPECT_EQ(attr(r, "code.namespace"), "duskline::api");
  EXPECT_NE(attr(r, "code.filepath")->find("remote_logs_capture_test.cpp"), std::string::npos);
  EXPECT_EQ(attr(r, "thread.name"), "main");
  EXPECT_TRUE(attr(r, "thread.id")->starts_with("ThreadId("));
  // The bound is 1.7 billion seconds written in nanoseconds, so a value in microseconds or
  // milliseconds would fail here.
  EXPECT_GT(std::stoull(r.time_unix_nano), 1'700'000'000'000'000'000ull);
  EXPECT_EQ(unix_nanos_text(std::chrono::system_clock::time_point{} - std::chrono::seconds(1)), "0");
}

TEST(RemoteLogsCapture, ThreadNamesAndNumbers) {
  Capture c;
  // Each new thread installs this context for itself, which brings its events to the same channel.
  const auto context = log::current();
  // Joined before the next thread starts, so the records arrive in a fixed order and can be
  // checked by index.
  std::thread([&] {
    log::ContextGuard g(context);
    log::info("t", "unnamed");
  }).join();
  std::thread([&] {
    log::ContextGuard g(context);
    log::set_thread_name("patcher-worker");
    log::info("t", "named");
  }).join();
  log::info("t", "main");
  const auto records = c.take();
  ASSERT_EQ(records.size(), 3u);
  // A thread without a name gets no thread.name attribute at all, not an empty one.
  EXPECT_EQ(attr(records[0], "thread.name"), std::nullopt);
  EXPECT_EQ(attr(records[1], "thread.name"), "patcher-worker");
  // A set drops duplicates, so three entries mean three different thread ids.
  std::set<std::string> ids{*attr(records[0], "thread.id"), *attr(records[1], "thread.id"), *attr(records[2], "thread.id")};
  EXPECT_EQ(ids.size(), 3u);
}

TEST(RemoteLogsCapture, LowLevelsGiveWayAtThreeQuartersFull) {
  Capture c;
  // 1535 queued with 513 free makes a capacity of 2048, of which a quarter is 512. Info is queued
  // at 513 free and turned away at 512, so the free count must be strictly above a quarter.
  for (int i = 0; i < 1535; ++i) ASSERT_TRUE(c.channel->offer({}));
  log::info("t", "info at 513 free");  // more than a quarter free: queued
  EXPECT_EQ(c.channel->size(), 1536u);
  log::info("t", "info at 512 free");
  log::debug("t", "debug at 512 free");
  EXPECT_EQ(c.channel->size(), 1536u);
  // Warn is still taken at the same fill level that turned info and debug away.
  log::warn("t", "warn at 512 free");
  EXPECT_EQ(c.channel->size(), 1537u);
  while (c.channel->size() < c.channel->capacity()) c.channel->offer({});
  // In a full channel even an error is not queued, and the logging call returns instead of waiting
  // for room.
  log::error("t", "error when full");
  EXPECT_EQ(c.channel->size(), c.channel->capacity());
  c.channel->close();
  EXPECT_FALSE(c.channel->offer({}));
}

TEST(RemoteLogsChannel, SlotsAreReusedInOrderAcrossManyRounds) {
  RemoteLogChannel channel(3);
  int wakes = 0;
  channel.set_waker([&] { ++wakes; });
  int next_in = 0;
  int next_out = 0;
  for (int round = 0; round < 50; ++round) {
    // Offers until the channel refuses: three records in the first round and two in each later
    // one, as two are taken out per round. The attribute length runs from 0 to 6, so text left
    // over from a slot's earlier record would show.
    while (channel.offer(RemoteLogRecord{"1", log::Level::Info, "r" + std::to_string(next_in), {{"k", std::string(next_in % 7, 'x')}}})) {
      ++next_in;
    }
    EXPECT_EQ(channel.size(), 3u);
    EXPECT_EQ(channel.free_slots(), 0u);
    // Half a ring out, so offers and takes meet at every position.
    for (int i = 0; i < 2; ++i) {
      auto r = channel.try_receive();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "r" + std::to_string(next_out));
      ASSERT_EQ(r->attributes.size(), 1u);
      EXPECT_EQ(r->attributes[0].second, std::string(next_out % 7, 'x'));
      ++next_out;
    }
  }
  while (auto r = channel.try_receive()) EXPECT_EQ(r->body, "r" + std::to_string(next_out++));
  // 3 + 49 * 2 = 101 records go in; the rounds take out 100 and the last drain takes one.
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(wakes, 1);  // only the first record found the channel empty
  EXPECT_FALSE(channel.closed_and_empty());
  channel.close();
  EXPECT_TRUE(channel.closed_and_empty());
  // Closing calls the waker as well, although no record arrived, so a waiting receiver can notice
  // the end.
  EXPECT_EQ(wakes, 2);
}

TEST(RemoteLogsChannel, RecordsFromManyThreadsAllArriveOnce) {
  // Far fewer slots than the 8000 records, so the producers have to cope with a full channel.
  RemoteLogChannel channel(64);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        while (!channel.offer(RemoteLogRecord{"1", log::Level::Info, std::to_string(t * kEach + i), {}})) std::this_thread::yield();
      }
    });
  }
  std::vector<int> seen(kThreads * kEach, 0);
  // Starts at -1 so that record 0 of each thread passes the greater-than check.
  std::vector<int> last(kThreads, -1);
  for (int received = 0; received < kThreads * kEach;) {
    auto r = channel.try_receive();
    if (!r) {
      std::this_thread::yield();
      continue;
    }
    // The body holds t * 2000 + i, so 4005 is record 5 of thread 2: division gives the thread and
    // the remainder its position.
    const int n = std::stoi(r->body);
    ++seen[static_cast<std::size_t>(n)];
    EXPECT_GT(n % kEach, last[static_cast<std::size_t>(n / kEach)]);  // each thread's records keep their order
    last[static_cast<std::size_t>(n / kEach)] = n % kEach;
    ++received;
  }
  // Join only after the receiving loop: producers spin until there is room and could not finish
  // without a receiver.
  for (auto& t : threads) t.join();
  // Counts the numbers seen exactly once, so both a lost and a doubled record make the total fall
  // short.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kEach);
}

}  // namespace
}  // namespace duskline::remote_logs
