/*
 * Checks two things: how EventEmitter stores, orders and removes handlers, and how a download
 * progress reporter turns byte counts into events on it. The emitter tests record calls through
 * small handlers and compare the order, slots and counts. The progress tests build a reporter
 * through its factory, feed it bytes and read back the HttpProgress and HttpRequestCompleted
 * events it emitted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "patcher/patch/events/download_progress_events.hpp"
#include "patcher/patch/events/event_emitter.hpp"

namespace patcher::events {
namespace {

struct Recorder {
  std::shared_ptr<EventEmitter> emitter = EventEmitter::create();
  std::vector<std::string> calls;
  HandlerRegistration add(std::string name) {
    // The handler keeps a pointer to this Recorder, so the Recorder must stay in place and outlive
    // every emission.
    return emitter->insert(make_handler([this, name](const PatchEvent&) { calls.push_back(name); }));
  }
};

TEST(EventEmitter, RemovedSlotIsReusedButOrderFollowsRegistration) {
  Recorder r;
  auto a = r.add("A");
  auto b = r.add("B");
  auto c = r.add("C");
  remove(b);
  auto d = r.add("D");
  // B's removal empties slot 1 between two used slots, so it is not trimmed and D takes it. Calls
  // still run A, C, D, because the order of registration is kept apart from the slot numbers.
  EXPECT_EQ(d.index, 1u);
  r.emitter->emit(event::Progress{});
  EXPECT_EQ(r.calls, (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(r.emitter->debug_string(), "EventEmitter { subscriber_count: 3 }");
  (void)a;
  (void)c;
}

TEST(EventEmitter, TrailingEmptySlotsAreTrimmedAndRepeatedRemovalIsIgnored) {
  Recorder r;
  auto a = r.add("A");
  auto b = r.add("B");
  auto c = r.add("C");
  remove(b);
  remove(c);
  // Removing B leaves a gap before C; removing C then makes slots 2 and 1 both trailing, and both
  // are trimmed, leaving only A's.
  EXPECT_EQ(r.emitter->slot_count(), 1u);
  remove(c);
  EXPECT_EQ(r.emitter->subscriber_count(), 1u);
  EXPECT_EQ(r.add("E").index, 1u);
  (void)a;
}

TEST(EventEmitter, NestedEmitReachesEveryHandlerAndGoneEmitterIsIgnored) {
  auto emitter = EventEmitter::create();
  int seen = 0;
  emitter->insert(make_handler([&](const PatchEvent& e) {
    ++seen;
    // Only Progress triggers the inner emission. Without this condition the ChunkFound it emits
    // would trigger another, without end.
    if (std::holds_alternative<event::Progress>(e)) emitter->emit(event::ChunkFound{});
  }));
  emitter->emit(event::Progress{});
  // One call for Progress and one for the nested ChunkFound.
  EXPECT_EQ(seen, 2);
  auto registration = emitter->insert(make_handler([](const PatchEvent&) {}));
  emitter.reset();
  remove(registration);  // must not crash
}

TEST(EventEmitter, TextEventKeepsOnlyValidUtf8) {
  auto emitter = EventEmitter::create();
  std::vector<std::string> paths;
  emitter->insert(make_handler([&](const PatchEvent& e) { paths.push_back(std::get<event::DatabaseReset>(e).path); }));
  emit_text_event(*emitter, "/games/\xc3\xa9t\xc3\xa9.db");
  // The byte 0xff cannot occur in UTF-8, and the next path ends in a lead byte without its
  // continuation byte. Both events are still emitted, with an empty path.
  emit_text_event(*emitter, "/games/\xff.db");
  emit_text_event(*emitter, "/games/\xc3");
  EXPECT_EQ(paths, (std::vector<std::string>{"/games/\xc3\xa9t\xc3\xa9.db", "", ""}));
}

struct ProgressRun {
  std::shared_ptr<EventEmitter> emitter = EventEmitter::create();
  std::mutex events_mutex;  // handlers may run on several reporting threads at once
  std::vector<PatchEvent> events;
  std::shared_ptr<DownloadProgressReporter> reporter;
  explicit ProgressRun(std::uint8_t priority = 7) {
    emitter->insert(make_handler([this](const PatchEvent& e) {
      std::lock_guard lock(events_mutex);
      events.push_back(e);
    }));
    DownloadProgressEventReporterFactory factory(emitter);
    // The request is 5 MiB long, more than any test here delivers, so the last report always falls
    // short of the total.
    reporter = factory.create(DownloadRequestContext{"http://h/b", "default", 9, true, priority}, 5u << 20, 3, true);
  }
  std::vector<std::uint64_t> progress() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<event::HttpProgress>(&e)) out.push_back(p->bytes_downloaded);
    return out;
  }
};

TEST(DownloadProgressEvents, ReportsEachMebibyteAndTheRestAtCompletion) {
  ProgressRun run;
  run.reporter->add_downloaded_bytes(0);
  // One byte below 1 MiB, so the next single byte is the one that crosses the first step.
  run.reporter->add_downloaded_bytes(1048575);
  EXPECT_TRUE(run.progress().empty());
  run.reporter->add_downloaded_bytes(1);
  run.reporter->add_downloaded_bytes(1048576);
  run.reporter->add_downloaded_bytes(1048576);
  run.reporter->set_downloaded_bytes(100);  // never goes down
  run.reporter->add_downloaded_bytes(100);
  run.reporter->http_request_completed(std::chrono::milliseconds(1500), true);
  // The three full steps are reported as they are reached. The call with 100 is below 3145728 and
  // changes nothing, and the last 100 bytes wait until completion, which reports 3145828.
  EXPECT_EQ(run.progress(), (std::vector<std::uint64_t>{1048576, 2097152, 3145728, 3145828}));
  const auto& done = std::get<event::HttpRequestCompleted>(run.events.back());
  EXPECT_EQ(done.bytes_downloaded, 3145828u);
  EXPECT_EQ(done.priority, "7");
  EXPECT_EQ(done.dimension1, "default");
  EXPECT_DOUBLE_EQ(done.elapsed_secs, 1.5);
  EXPECT_EQ(done.partial_content, 1);
}

TEST(DownloadProgressEvents, NothingDeliveredGivesOnlyTheCompletion) {
  ProgressRun run(200);
  run.reporter->http_request_completed(std::chrono::seconds(0), false);
  // With no bytes delivered there is no remainder to report, so no HttpProgress comes before the
  // completion.
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(std::get<event::HttpRequestCompleted>(run.events[0]).priority, "200");
}

TEST(DownloadProgressEvents, ConcurrentAddsLoseNoBytesAndReportEachStepOnce) {
  ProgressRun run;
  std::mutex m;
  std::vector<std::uint64_t> seen;
  run.emitter->insert(make_handler([&](const PatchEvent& e) {
    if (auto* p = std::get_if<event::HttpProgress>(&e)) {
      // The handler runs on whichever adding thread made the report, so several threads may append
      // at once.
      std::lock_guard lock(m);
      seen.push_back(p->bytes_downloaded);
    }
  }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1024; ++i) run.reporter->add_downloaded_bytes(1024);
    });
  for (auto& t : threads) t.join();
  auto* reporter = static_cast<DownloadProgressEventReporter*>(run.reporter.get());
  // Four threads each add 1024 times 1024 bytes, 4194304 in all; a lost update would make the sum
  // smaller.
  EXPECT_EQ(reporter->bytes_downloaded(), 4u << 20);
  // Reports claim their step with a compare-exchange: each is at least 1 MiB
  // past the one before, so 4 MiB give at most four. Racing adders may claim
  // a step with a count a little behind the newest, which can leave the last
  // partial step to completion; no step is ever reported twice.
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(seen.size(), 4u);
  // Handlers on different threads may append out of order, so the values are sorted before their
  // distances are compared.
  std::sort(seen.begin(), seen.end());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], 1u << 20) << i;
}

}  // namespace
}  // namespace patcher::events
