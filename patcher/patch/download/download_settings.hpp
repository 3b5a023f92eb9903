#pragma once
// The chunk download side's environment settings and the retry backoff.
//
// Settings are read from `patcher_*` environment variables through an
// injected lookup, so tests never touch the process environment. A value
// that does not parse is logged once per load and the default is kept. The
// download queue loads a DownloadSettings when it is created; code that wants
// a value fixed for the whole process keeps the first record it loaded.
// The clock (runtime/clock.hpp) and random-source
// (patcher/patch/endpoint_groups/random_source.hpp) seams go with these settings.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace patcher::patch {

// The value of an environment variable, or nothing when it is unset.
using EnvironmentLookup = platform::EnvLookup;

struct DownloadSettings {
  static constexpr std::uint64_t kDefaultQueueDiagIntervalMs = 5000;
  static constexpr std::uint64_t kDefaultChunkWaitSummaryMs = 5000;

  // patcher_TRACE_CHUNK_ID: the traced chunk's 64-bit pattern; none traced by default.
  std::optional<std::uint64_t> trace_chunk_id;
  // patcher_QUEUE_DIAG: start the queue's diagnostics task.
  bool queue_diag = false;
  // patcher_QUEUE_DIAG_INTERVAL_MS: period of the diagnostics event; 0 keeps the default.
  std::uint64_t queue_diag_interval_ms = kDefaultQueueDiagIntervalMs;
  // patcher_QUEUE_VALIDATE_DOWNLOADS: check each completion against the queue state.
  bool queue_validate_downloads = false;
  // patcher_CHUNK_WAIT_SUMMARY_MS, else patcher_CHUNK_WAIT_SUMMARY (5000 ms):
  // interval of the readers' wait summary; none = off.
  std::optional<std::uint64_t> chunk_wait_summary_ms;
  // patcher_CHUNK_WAIT_DIAG_MS: interval of the "still waiting" warning of a
  // blocked chunk reader; none = off.
  std::optional<std::uint64_t> chunk_wait_diag_ms;
  // patcher_COMPLETION_SEND_WARN_MS: warn when a completion send stalls this long; none = never.
  std::optional<std::uint64_t> completion_send_warn_ms;

  // Whether `chunk_id` (compared by bit pattern) is the traced chunk.
  bool traces(std::int64_t chunk_id) const {
    return trace_chunk_id && *trace_chunk_id == static_cast<std::uint64_t>(chunk_id);
  }
};

DownloadSettings load_download_settings(const EnvironmentLookup& environment);

// Parsing rules shared by every `patcher_*` setting. A value is first trimmed
// of Unicode white space; text that is not valid UTF-8 yields nothing.
std::optional<std::string_view> trim_setting(std::string_view value);
// True exactly for "1", "on", "yes", "true" in any ASCII case.
bool parse_flag(std::string_view value);
// Decimal u64 with one optional leading "+"; nothing when it does not parse.
std::optional<std::uint64_t> parse_millis(std::string_view value);
// A chunk id: hexadecimal after "0x" or when it holds a letter a-f, decimal
// otherwise; "_" separators and one leading "+" allowed; must fit 64 bits.
std::optional<std::uint64_t> parse_chunk_id(std::string_view value);

// Delays between the attempts of a chunk batch.
struct RetryBackoffSettings {
  double initial_backoff_secs = 1.0;
  double max_backoff_secs = 30.0;
};

// The wait after failed attempt number `attempt` (counted from 1):
// initial × 2^(attempt − 1), the exponent capped at 30, at most the maximum.
// Zero when either setting is not a finite number above zero; a delay beyond
// what a duration holds is clamped instead of overflowing.
std::chrono::nanoseconds retry_backoff_delay(std::uint32_t attempt, const RetryBackoffSettings& settings);

}  // namespace patcher::patch
