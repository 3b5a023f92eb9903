/*
 * Renders a state document as one line by appending a piece for each part that is present, in a
 * fixed order. The number helpers read a missing, null or wrongly typed value as 0, so an
 * incomplete progress object still gives a full bar text.
 */
#include "testing/agent_client_cli/progress_line.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace agent_client::cli {

using nlohmann::json;

// Below 1024 the exact count is shown, above it one decimal: 1536 gives "1.5 KiB". TiB is the last
// unit, so larger values just grow in front of it.
std::string human_bytes(std::uint64_t bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, units[unit]);
}

namespace {

// A number the document may hold as null (a value that was not finite).
double number(const json& object, const char* key) {
  // The type is checked by hand because json's value() throws on a null instead of using its
  // default.
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::uint64_t count(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::string time_left(std::uint64_t ms) {
  // Rounds up, so 1 ms shows as "1s" and "0s" means nothing is left. 3,725,000 ms gives "1h02m".
  const auto s = (ms + 999) / 1000;
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, s / 60 % 60);
  if (s >= 60) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

std::string progress_text(const json& p, int width) {
  // The clamp keeps `filled` between 0 and `width`, so neither string length below can go
  // negative. At 37.5 percent a width of 24 gives 9 "#" and 15 "-".
  const double percent = std::clamp(number(p, "overall_progress"), 0.0, 100.0);
  const int filled = static_cast<int>(std::lround(percent / 100.0 * width));
  // Megabits a second, shown as bytes like the counters beside it.
  const auto speed = static_cast<std::uint64_t>(number(p, "current_speed_mbps") * 1e6 / 8);
  return fmt::format(" [{}{}] {:5.1f}%  {} / {}  {}/s  {} left", std::string(filled, '#'), std::string(width - filled, '-'), percent,
                     human_bytes(count(p, "total_bytes_downloaded")), human_bytes(count(p, "total_bytes_to_download")),
                     human_bytes(speed), time_left(count(p, "total_time_remaining_ms")));
}

}  // namespace

std::string progress_line(const json& state, int bar_width) {
  if (!state.is_object()) return "?";
  std::string line = state.value("state", "?");
  if (const auto p = state.find("progress"); p != state.end() && p->is_object()) line += progress_text(*p, bar_width);
  if (const auto e = state.find("download_estimate"); e != state.end() && e->is_object())
    line += "  to download: " + human_bytes(count(*e, "compressed_bytes"));
  if (state.value("game_ready", false)) line += "  game ready";
  if (state.value("game_running", false)) line += "  game running";
  if (const auto b = state.find("background"); b != state.end() && b->is_object()) {
    line += "  background " + b->value("state", "?");
    // The download's progress sits at the top level of the document, not inside `background`, and
    // is drawn at half width only when `background` is present.
    if (const auto d = state.find("download"); d != state.end() && d->is_object()) line += progress_text(*d, bar_width / 2);
  }
  if (const auto e = state.find("error"); e != state.end() && e->is_object())
    line += "  error " + e->value("code", "?") + ": " + e->value("message", "");
  return line;
}

}  // namespace agent_client::cli
