/*
 * Pins the exact text of log lines and timestamps. make_event builds events with one fixed time,
 * so GoldenLines can compare whole lines from format_line character by character; UtcTimes calls
 * append_utc_time directly with times around second, day and epoch boundaries. Any change to
 * spacing, quoting or padding shows up here.
 */
#include "duskline/logging/line_format.hpp"

#include <gtest/gtest.h>

namespace duskline::logging {
namespace {
namespace log = runtime::log;
using namespace std::chrono;

// The parts are simply added to midnight UTC of the given day, with `us` as microseconds within
// the second.
sys_time<microseconds> at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

log::Event make_event(log::Level level, std::string target, std::string message, std::vector<log::Field> fields = {},
                 std::vector<log::SpanRecord> spans = {}) {
  log::Event e;
  e.level = level;
  e.target = std::move(target);
  e.message = std::move(message);
  e.fields = std::move(fields);
  e.spans = std::move(spans);
  // Small values on purpose of padding: 9:05:07 and 42 microseconds must print as 09:05:07.000042.
  e.time = at(2026, 12, 15, 9, 5, 7, 42);
  return e;
}

// Spans are listed outermost first, and a span without fields gets no braces. Text values are
// quoted and escaped, while display values, numbers and error texts are written as they are.
TEST(LoggingLineFormat, GoldenLines) {
  // A line break and a byte that is not valid UTF-8 on its own; both must come out as hex, [0a
  // ff].
  const std::vector<std::uint8_t> bytes{0x0a, 0xff};
  struct Case {
    log::Event event;
    std::string line;
  } cases[] = {
      {make_event(log::Level::Info, "duskline::main", "starting"), "2026-12-15T09:05:07.000042Z  INFO duskline::main: starting\n"},
      {make_event(log::Level::Warn, "t", "w"), "2026-12-15T09:05:07.000042Z  WARN t: w\n"},
      {make_event(log::Level::Error, "t", "e"), "2026-12-15T09:05:07.000042Z ERROR t: e\n"},
      {make_event(log::Level::Trace, "t", "x"), "2026-12-15T09:05:07.000042Z TRACE t: x\n"},
      {make_event(log::Level::Debug, "t", "x"), "2026-12-15T09:05:07.000042Z DEBUG t: x\n"},
      // Outer span with a field, inner without; a Windows path quoted with doubled backslashes.
      {make_event(log::Level::Info, "patcher::patch", "verifying", {log::field("root", R"(C:\Games\Orvalinde)")},
             {{log::Level::Info, "p", "Patcher::Patch", {log::field("category", "cpu")}}, {log::Level::Info, "p", "check_install", {}}}),
       "2026-12-15T09:05:07.000042Z  INFO Patcher::Patch{category=\"cpu\"}:check_install: patcher::patch: verifying "
       "root=\"C:\\\\Games\\\\Orvalinde\"\n"},
      // Value kinds: display unchanged, numbers, booleans, bytes; r# prefix stripped; log.* left out.
      {make_event(log::Level::Info, "t", "m",
             {log::display_field("peer", "127.0.0.1:80"), log::field("n", -5), log::field("ok", false),
              log::bytes_field("b", bytes), log::field("r#type", "x"), log::field("log.file", "a.cpp"), log::field("q", "a\"b\nc")}),
       "2026-12-15T09:05:07.000042Z  INFO t: m peer=127.0.0.1:80 n=-5 ok=false b=[0a ff] type=\"x\" q=\"a\\\"b\\nc\"\n"},
      // An error with causes, and one without.
      {make_event(log::Level::Error, "t", "failed", {log::error_field("error", "opening db", {"disk full", "io"}), log::error_field("e2", "plain")}),
       "2026-12-15T09:05:07.000042Z ERROR t: failed error=opening db error.sources=[disk full, io] e2=plain\n"},
      // No message: the fields follow the target directly; a multi-line message keeps its breaks.
      {make_event(log::Level::Info, "t", "", {log::field("k", 1)}), "2026-12-15T09:05:07.000042Z  INFO t: k=1\n"},
      {make_event(log::Level::Info, "t", "a\nb"), "2026-12-15T09:05:07.000042Z  INFO t: a\nb\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(c.event), c.line);
}

// The order of the cases matters, since all run on one thread and share its cached second. The
// third reuses the text left by the second and changes only the microseconds, 999999 to 000007;
// the fourth must replace it across the end of a leap-year February. The last lies half a second
// before the epoch, so it must round down to 23:59:59 with 500000 left over, not toward zero.
TEST(LoggingLineFormat, UtcTimes) {
  struct Case {
    sys_time<microseconds> time;
    std::string text;
  } cases[] = {
      {at(1970, 1, 1, 0, 0, 0, 0), "1970-01-01T00:00:00.000000Z"},
      {at(2024, 2, 29, 23, 59, 59, 999999), "2024-02-29T23:59:59.999999Z"},
      // The same second again (its text is reused), then the next one.
      {at(2024, 2, 29, 23, 59, 59, 7), "2024-02-29T23:59:59.000007Z"},
      {at(2024, 3, 1, 0, 0, 0, 10), "2024-03-01T00:00:00.000010Z"},
      {at(1969, 12, 31, 23, 59, 59, 500000), "1969-12-31T23:59:59.500000Z"},
  };
  for (const auto& c : cases) {
    // A new string for each case, because append_utc_time adds to what is already there.
    std::string out;
    append_utc_time(out, c.time);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
}  // namespace duskline::logging
