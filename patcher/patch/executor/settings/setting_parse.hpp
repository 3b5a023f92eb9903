#pragma once
// Pure parsers of the executor's diagnostic environment settings. Each takes
// the raw value (nullopt when the variable is unset) and never fails: an
// unusable value is the same as off. The process-wide accessors that read
// the environment once are in executor_settings.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace patcher::patch::executor::settings {

using RawValue = std::optional<std::string_view>;

bool is_valid_utf8(std::string_view text);
// Removes Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// On exactly for "1", "on", "yes", "true" after trimming, ASCII letters in any case.
bool parse_switch(RawValue raw);
// Milliseconds: an optional "+", then decimal digits only, at most 2^64-1;
// 0 or anything else is off.
std::optional<std::uint64_t> parse_millis(RawValue raw);
// A count of concurrent workers, read as milliseconds are; 1 when off.
std::uint64_t parse_concurrency(RawValue raw);
// The trimmed text; empty after trimming is off.
std::optional<std::string> parse_path_filter(RawValue raw);
// No filter matches every path; a filter matches paths that contain it, byte for byte.
bool path_matches(const std::optional<std::string>& filter, std::string_view path);

// A summary interval: the milliseconds value when usable, else `fallback_ms`
// when the switch is on, else off.
std::optional<std::uint64_t> parse_interval(RawValue millis, RawValue on_switch, std::uint64_t fallback_ms);

// The chunk selector of the cache reference diagnostics: trimmed, ASCII
// lower-cased; empty is off.
std::optional<std::string> parse_chunk_selector(RawValue raw);
// Whether the selector is a substring of the id as sixteen lower-case hex digits.
bool chunk_selected(const std::optional<std::string>& selector, std::int64_t chunk_id);

// Interval of the progress diagnostics line: usable milliseconds, else 1000.
std::uint64_t parse_progress_diag_every_ms(RawValue raw);
// "lo..hi", "lo-hi" or one number, each clamped to 0..100 and ordered; off
// when lo is not a number.
std::optional<std::pair<double, double>> parse_progress_diag_range(RawValue raw);

}  // namespace patcher::patch::executor::settings
