/*
 * Turns one log event into a text entry appended to the caller's string. append_line writes time,
 * padded level, spans, target and message, and sends span fields and event fields alike through
 * append_fields, so both share one notation. append_utc_time reuses per-thread text for the last
 * second and calls append_utc_time_slow when the second changes.
 */
#include "duskline/logging/line_format.hpp"
#include "runtime/debug_text.hpp"

#include <fmt/format.h>

namespace duskline::logging {
namespace {

using runtime::log::Field;
using runtime::log::FieldKind;
using runtime::log::Level;

// Each text is five characters wide, so what follows lines up; a value outside the enum gets the
// INFO text.
std::string_view padded_level(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return " INFO";
}

using runtime::append_debug_quoted;

// "r#type" becomes "type". The result views the caller's characters, so it must not outlive them.
std::string_view plain_name(std::string_view name) {
  if (name.starts_with("r#")) name.remove_prefix(2);
  return name;
}

// Appends " name=value" entries (the first without its leading space when
// `first` is set); returns whether anything was written.
bool append_fields(std::string& out, const std::vector<Field>& fields, bool first) {
  bool wrote = false;
  for (const auto& f : fields) {
    if (f.name.starts_with("log.")) continue;
    // Only the first entry really written may lose its space: with `first` set, a skipped
    // "log.file" leaves `wrote` false, so the next field still starts without one.
    if (!(first && !wrote)) out += ' ';
    wrote = true;
    const auto name = plain_name(f.name);
    out += name;
    out += '=';
    if (f.kind == FieldKind::Text) {
      append_debug_quoted(out, f.value);
    } else {
      out += f.value;
    }
    // Causes follow as a second entry under the same name, unquoted: error=opening db
    // error.sources=[disk full, io].
    if (f.kind == FieldKind::Error && !f.sources.empty()) {
      out += ' ';
      out += name;
      out += ".sources=[";
      for (std::size_t i = 0; i < f.sources.size(); ++i) {
        if (i) out += ", ";
        out += f.sources[i];
      }
      out += ']';
    }
  }
  return wrote;
}

}  // namespace

namespace {

void append_utc_time_slow(std::string& out, std::chrono::sys_time<std::chrono::microseconds> micros) {
  using namespace std::chrono;
  // Rounding down, not toward zero, puts times before 1970 on the right day and keeps the time of
  // day non-negative.
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const hh_mm_ss hms{micros - day};
  if (!ymd.ok()) {
    out += "<unknown time>";
    return;
  }
  const int y = static_cast<int>(ymd.year());
  auto it = std::back_inserter(out);
  if (y > 9999) {
    fmt::format_to(it, "+{}", y);
  } else if (y < 0) {
    fmt::format_to(it, "-{:04}", -y);
  } else {
    fmt::format_to(it, "{:04}", y);
  }
  fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count(), hms.subseconds().count());
}

// The text up to the seconds of the last second written on this thread, so
// most entries only write their microseconds.
// Trivially destructible, so it stays usable while the thread ends.
struct SecondCache {
  std::chrono::sys_seconds second{std::chrono::sys_seconds::min()};
  char prefix[40] = {};  // "2026-12-15T11:02:21."
  std::size_t length = 0;
};

}  // namespace

void append_utc_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(time);
  const auto second = floor<seconds>(micros);
  const auto sub = (micros - second).count();  // 0..999999
  constinit thread_local SecondCache cache;
  if (second != cache.second) {
    std::string full;
    append_utc_time_slow(full, micros);
    // An ordinary text has 27 characters; without the 7 of "123456Z", a 20-character prefix ending
    // in the dot is cached. "<unknown time>" does not end in Z, so it is written whole and the
    // cache stays as it was.
    if (full.size() < 8 || full.size() - 7 > sizeof cache.prefix || full.back() != 'Z') {
      out += full;  // "<unknown time>"
      return;
    }
    cache.length = full.size() - 7;
    full.copy(cache.prefix, cache.length);
    cache.second = second;
  }
  out.append(cache.prefix, cache.length);
  char digits[7];
  auto v = static_cast<std::uint32_t>(sub);
  // Filling from the right pads with zeros: 42 becomes 000042.
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  digits[6] = 'Z';
  out.append(digits, sizeof digits);
}

void append_line(std::string& out, const runtime::log::Event& event) {
  append_utc_time(out, event.time);
  out += ' ';
  out += padded_level(event.level);
  out += ' ';
  for (const auto& span : event.spans) {
    out += span.name;
    if (!span.fields.empty()) {
      out += '{';
      append_fields(out, span.fields, true);
      out += '}';
    }
    out += ':';
  }
  if (!event.spans.empty()) out += ' ';
  out += event.target;
  out += ": ";
  out += event.message;
  // Without a message the space after the target's colon already separates the first field.
  append_fields(out, event.fields, event.message.empty());
  out += '\n';
}

std::string format_line(const runtime::log::Event& event) {
  std::string out;
  append_line(out, event);
  return out;
}

}  // namespace duskline::logging
