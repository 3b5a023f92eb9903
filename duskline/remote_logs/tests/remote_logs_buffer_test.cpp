/*
 * Checks which record gives way when a full buffer receives another, and that the per-level counts
 * stay in step with the stored records. The tests fill a buffer through push_record, then compare
 * the bodies left and the sum of the counts with what the rule demands.
 */
#include "duskline/remote_logs/buffer.hpp"

#include <gtest/gtest.h>

namespace duskline::remote_logs {
namespace {
using runtime::log::Level;

RemoteLogRecord rec(Level l, std::string body) { return RemoteLogRecord{"1", l, std::move(body), {}}; }

TEST(RemoteLogsBuffer, EvictionTable) {
  // A buffer of 4 for brevity; the rule does not depend on the size.
  struct Case {
    std::string what;
    std::vector<RemoteLogRecord> full;
    RemoteLogRecord incoming;
    // Bodies from oldest to newest once the incoming record has been pushed.
    std::vector<std::string> after;
  } cases[] = {
      {"all INFO, new DEBUG dropped", {rec(Level::Info, "a"), rec(Level::Info, "b"), rec(Level::Info, "c"), rec(Level::Info, "d")},
       rec(Level::Debug, "n"), {"a", "b", "c", "d"}},
      {"all INFO, new INFO replaces the oldest", {rec(Level::Info, "a"), rec(Level::Info, "b"), rec(Level::Info, "c"), rec(Level::Info, "d")},
       rec(Level::Info, "n"), {"b", "c", "d", "n"}},
      {"all INFO, new WARN replaces the oldest INFO", {rec(Level::Info, "a"), rec(Level::Info, "b"), rec(Level::Info, "c"), rec(Level::Info, "d")},
       rec(Level::Warn, "n"), {"b", "c", "d", "n"}},
      {"TRACE present: any new record replaces the oldest TRACE",
       {rec(Level::Error, "a"), rec(Level::Trace, "b"), rec(Level::Info, "c"), rec(Level::Trace, "d")}, rec(Level::Trace, "n"),
       {"a", "c", "d", "n"}},
      {"lowest is WARN, new INFO dropped", {rec(Level::Warn, "a"), rec(Level::Error, "b"), rec(Level::Warn, "c"), rec(Level::Error, "d")},
       rec(Level::Info, "n"), {"a", "b", "c", "d"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteLogBuffer b(4);
    // Each case lists four records, so this loop just fills the buffer and only the push after it
    // has to evict or drop.
    for (auto& r : c.full) push_record(b, r);
    push_record(b, c.incoming);
    std::vector<std::string> bodies;
    std::size_t counted = 0;
    for (const auto& r : b.records()) bodies.push_back(r.body);
    // Summing the counts level by level catches an eviction that removes a record but leaves its
    // count behind, or takes it from the wrong total.
    for (auto l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) counted += b.count(l);
    EXPECT_EQ(bodies, c.after);
    EXPECT_EQ(counted, b.size());
  }
}

TEST(RemoteLogsBuffer, CountsFollowRemoval) {
  RemoteLogBuffer b;
  // Even numbers are Info and odd ones Warn, so both counts change while the buffer overflows.
  for (int i = 0; i < 5000; ++i) push_record(b, rec(i % 2 ? Level::Warn : Level::Info, std::to_string(i)));
  EXPECT_EQ(b.size(), RemoteLogBuffer::kMaxRecords);
  b.remove_front(128);
  // Nothing but Info and Warn was pushed, so these two counts alone must add up to the size.
  EXPECT_EQ(b.count(Level::Info) + b.count(Level::Warn), b.size());
}

}  // namespace
}  // namespace duskline::remote_logs
