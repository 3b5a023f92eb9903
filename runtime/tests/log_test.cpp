#include "runtime/log.hpp"

#include <gtest/gtest.h>

namespace runtime::log {
namespace {

TEST(Log, EventsCarryTargetFieldsAndSpanStack) {
  CaptureScope capture;
  {
    Span outer(Level::Info, "patcher::patch::manifest_reader", "PatchManifestReader::LoadManifest",
               {field("category", "cpu")});
    Span inner(Level::Info, "patcher::patch::manifest_reader", "decompress_body");
    warn("patcher::patch::manifest_reader", "slow", {field("ms", 12)});
  }
  info("t", "after");
  auto events = capture.sink().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "patcher::patch::manifest_reader");
  ASSERT_EQ(events[0].spans.size(), 2u);
  EXPECT_EQ(events[0].spans[0].name, "PatchManifestReader::LoadManifest");
  EXPECT_EQ(events[0].spans[0].fields[0].value, "cpu");
  EXPECT_EQ(events[0].spans[1].name, "decompress_body");
  EXPECT_TRUE(events[1].spans.empty());
  EXPECT_EQ(SpdlogSink::format_line(events[0]),
            "patcher::patch::manifest_reader: PatchManifestReader::LoadManifest{category=cpu}: decompress_body: slow ms=12");
}

TEST(Log, DispatcherFiltersByLevel) {
  auto sink = std::make_shared<CaptureSink>();
  ContextGuard guard(Context{std::make_shared<Dispatcher>(Level::Info, std::vector<std::shared_ptr<Sink>>{sink}), {}});
  debug("t", "hidden");
  info("t", "shown");
  EXPECT_FALSE(sink->contains("hidden"));
  EXPECT_TRUE(sink->contains("shown"));
}

TEST(Log, ParseLevel) {
  EXPECT_EQ(parse_level("DEBUG"), Level::Debug);
  EXPECT_EQ(parse_level("warn"), Level::Warn);
  EXPECT_EQ(parse_level("loud"), std::nullopt);
}

}  // namespace
}  // namespace runtime::log
