/*
 * Checks what a logged event carries, which events reach a sink, and what may happen while a sink
 * is being written to. The tests install a context, through CaptureScope or a ContextGuard around
 * a Dispatcher, log through the free functions, and read the events back from a CaptureSink. The
 * extra thread in the masking test installs a guard of its own before it logs.
 */
#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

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
  // Spans read outermost first, each followed by a colon. Fields stand in braces after a span that
  // has them, and plainly after the message for the event itself. The level is not part of the
  // line.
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

// Counts how often it is rendered.
struct Rendered {
  int* count;
};

}  // namespace
}  // namespace runtime::log

// A specialisation of an fmt template cannot stand inside the unnamed namespace and must come
// before the first use that would instantiate it, so the namespaces close above and open again
// below.
template <>
struct fmt::formatter<runtime::log::Rendered> : fmt::formatter<int> {
  auto format(const runtime::log::Rendered& r, fmt::format_context& ctx) const {
    // Counted before formatting, so the text written is the number of this render: 1 for the
    // first.
    ++*r.count;
    return fmt::formatter<int>::format(*r.count, ctx);
  }
};

namespace runtime::log {
namespace {

TEST(Log, FieldsAreRenderedOnlyForEventsThatPass) {
  auto sink = std::make_shared<CaptureSink>();
  ContextGuard guard(Context{std::make_shared<Dispatcher>(Level::Info, std::vector<std::shared_ptr<Sink>>{sink}), {}});
  int renders = 0;
  // The Rendered object is built either way; what must not happen for a refused event is the
  // formatting.
  debug("t", "refused", {field("v", Rendered{&renders})});
  EXPECT_EQ(renders, 0);
  info("t", "passed", {field("v", Rendered{&renders})});
  EXPECT_EQ(renders, 1);
  ASSERT_TRUE(sink->contains("passed"));
  EXPECT_EQ(sink->find("passed")[0].fields[0].value, "1");
  EXPECT_EQ(sink->find("passed")[0].fields[0].kind, FieldKind::Display);
}

TEST(Log, FieldListsKeepTheKindsTheyWereMadeWith) {
  CaptureScope capture;
  // A Field made directly from two strings is of kind Display, whereas field() takes the kind from
  // its argument: Text for a string, Signed for 7.
  const std::vector<Field> kept{field("n", 7), Field{"raw", "x"}};
  const std::string owned = "long enough to live on the heap, not inline";
  info("t", "braced", {field("s", owned), Field{"d", "v"}, {"pair", "w"}, {"typed", "z", FieldKind::Text}, field("b", true)});
  info("t", "vector", kept);
  // A second event on the same thread reuses the first one's storage: nothing stale is left.
  info("t", "short", {field("s", "a")});
  // auto copies the list, so it does not depend on the result of find staying alive; at(0) throws
  // if nothing was found, which fails the test.
  const auto braced = capture.sink().find("braced").at(0).fields;
  ASSERT_EQ(braced.size(), 5u);
  EXPECT_EQ(braced[0].value, owned);
  EXPECT_EQ(braced[0].kind, FieldKind::Text);
  EXPECT_EQ(braced[1].kind, FieldKind::Display);
  EXPECT_EQ(braced[2].name, "pair");
  EXPECT_EQ(braced[2].kind, FieldKind::Display);
  EXPECT_EQ(braced[3].kind, FieldKind::Text);
  EXPECT_EQ(braced[4].value, "true");
  const auto vector = capture.sink().find("vector").at(0).fields;
  ASSERT_EQ(vector.size(), 2u);
  EXPECT_EQ(vector[0].kind, FieldKind::Signed);
  EXPECT_EQ(vector[1].value, "x");
  const auto short_fields = capture.sink().find("short").at(0).fields;
  ASSERT_EQ(short_fields.size(), 1u);
  EXPECT_EQ(short_fields[0].value, "a");
}

// Logs once from inside its own write, as a sink reporting its own trouble would.
class ReentrantSink final : public Sink {
 public:
  explicit ReentrantSink(std::shared_ptr<CaptureSink> into) : into_(std::move(into)) {}
  void write(const Event& event) override {
    // Only the outer message logs again; without this condition the nested event would come back
    // here and recurse without end. The nested event is forwarded first, which is why inner
    // precedes outer in the capture.
    if (event.message == "outer") info("t", "inner", {field("k", 2)});
    into_->write(event);
  }

 private:
  std::shared_ptr<CaptureSink> into_;
};

TEST(Log, ASinkThatLogsDoesNotDisturbTheEventBeingWritten) {
  auto sink = std::make_shared<CaptureSink>();
  ContextGuard guard(
      Context{std::make_shared<Dispatcher>(Level::Info, std::vector<std::shared_ptr<Sink>>{std::make_shared<ReentrantSink>(sink)}), {}});
  info("t", "outer", {field("k", 1)});
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "inner");
  EXPECT_EQ(events[1].message, "outer");
  // The nested event used the same field name with the value 2, so storage shared between the two
  // would show here.
  EXPECT_EQ(events[1].field_value("k"), "1");
}

TEST(Log, SecretsAddedWhileOthersLogAreMaskedFromThenOn) {
  auto masker = std::make_shared<SecretMasker>();
  auto sink = std::make_shared<CaptureSink>();
  auto dispatcher = std::make_shared<Dispatcher>(DispatcherOptions{Filter::at_least(Level::Info), Level::Trace, masker},
                                                 std::vector<std::shared_ptr<Sink>>{sink});
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    ContextGuard g(Context{dispatcher, {}});
    while (!stop.load()) info("t", "token tok-1 and tok-2", {field("url", "https://x/?a=tok-1")});
  });
  // tok-1 goes in before tok-2, so a message with only tok-2 masked cannot arise and is not among
  // the accepted forms.
  masker->add("tok-1");
  masker->add("tok-2");
  stop = true;
  // Joined before the events are read, so none can still arrive. The logger may have written
  // nothing by then; the checks hold either way.
  logger.join();
  {
    ContextGuard g(Context{dispatcher, {}});
    info("t", "after tok-1 tok-2");
  }
  EXPECT_TRUE(sink->contains("after <redacted> <redacted>"));
  // Each event saw the secrets known at one moment: none, the first, or both.
  const std::set<std::string> forms{"token tok-1 and tok-2", "token <redacted> and tok-2", "token <redacted> and <redacted>",
                                    "after <redacted> <redacted>"};
  for (const auto& e : sink->events()) EXPECT_TRUE(forms.contains(e.message)) << e.message;
}

// Case does not matter, and an unknown name gives no level rather than a default.
TEST(Log, ParseLevel) {
  EXPECT_EQ(parse_level("DEBUG"), Level::Debug);
  EXPECT_EQ(parse_level("warn"), Level::Warn);
  EXPECT_EQ(parse_level("loud"), std::nullopt);
}

}  // namespace
}  // namespace runtime::log
