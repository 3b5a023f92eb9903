/*
 * Turns environment variables into typed settings that stay fixed for the process. The accessors,
 * mostly generated by the macros below, fetch the raw text through env(), hand it to a parser from
 * setting_parse.hpp and keep the result in a function-local static. A variable changed after its
 * accessor first ran therefore has no effect on it. pipeline_diagnostics() gathers eight of these
 * values into one copy.
 */
#include "patcher/patch/executor/settings/executor_settings.hpp"

#include "patcher/patch/executor/settings/setting_parse.hpp"
#include "platform/environment.hpp"

namespace patcher::patch::executor::settings {

// Only the lookup object is kept here. The variable is looked up again on each call, so it is the
// accessors' statics that hold a value steady.
std::optional<std::string> environment_value(const char* name) {
  static const platform::EnvLookup lookup = platform::process_environment();
  return lookup(name);
}

namespace {

// A value passed straight to a parser: the view lives to the end of the call.
std::optional<std::string> env(const char* name) { return environment_value(name); }

}  // namespace

// Each value is a function-local constant: initialised once, thread-safely,
// on first use, and never written again.
#define ORV_SWITCH(fn, var) \
  bool fn() {               \
    static const bool value = parse_switch(env(var)); \
    return value;           \
  }
// An unset variable, an unusable one and 0 all give nullopt, so callers cannot tell them apart.
#define ORV_MILLIS(fn, var)                                            \
  std::optional<std::uint64_t> fn() {                                  \
    static const std::optional<std::uint64_t> value = parse_millis(env(var)); \
    return value;                                                      \
  }
// The static owns its string, so the returned reference stays valid after the temporary from env()
// is gone.
#define ORV_FILTER(fn, var)                                                    \
  const std::optional<std::string>& fn() {                                     \
    static const std::optional<std::string> value = parse_path_filter(env(var)); \
    return value;                                                              \
  }
// The suffix is added by literal concatenation, so var must be a string literal. With _MS at 250
// the result is 250 whatever the switch says; with _MS at 0 and the switch on it is 5000.
#define ORV_INTERVAL(fn, var)                                                                  \
  std::optional<std::uint64_t> fn() {                                                          \
    static const std::optional<std::uint64_t> value = parse_interval(env(var "_MS"), env(var), 5000); \
    return value;                                                                              \
  }

ORV_SWITCH(read_diag, "patcher_READ_DIAG")
ORV_SWITCH(download_diag, "patcher_DOWNLOAD_DIAG")
ORV_SWITCH(download_wait_log, "patcher_DOWNLOAD_WAIT_LOG")
ORV_SWITCH(cache_diag, "patcher_CACHE_DIAG")
ORV_SWITCH(slice_diag, "patcher_SLICE_DIAG")
ORV_SWITCH(progress_diag, "patcher_PROGRESS_DIAG")
ORV_SWITCH(queue_diag, "patcher_QUEUE_DIAG")

std::uint64_t decompress_concurrency() {
  static const std::uint64_t value = parse_concurrency(env("patcher_DECOMPRESS_CONCURRENCY"));
  return value;
}

ORV_MILLIS(read_run_timing_ms, "patcher_READ_RUN_TIMING_MS")
ORV_MILLIS(file_watchdog_ms, "patcher_FILE_WATCHDOG_MS")
ORV_MILLIS(apply_watchdog_ms, "patcher_APPLY_WATCHDOG_MS")
ORV_MILLIS(cache_timing_ms, "patcher_CACHE_TIMING_MS")
ORV_MILLIS(slice_timing_ms, "patcher_SLICE_TIMING_MS")
ORV_MILLIS(slice_watchdog_ms, "patcher_SLICE_WATCHDOG_MS")
ORV_MILLIS(chunk_wait_diag_ms, "patcher_CHUNK_WAIT_DIAG_MS")
ORV_MILLIS(set_len_warn_ms, "patcher_SET_LEN_WARN_MS")

ORV_FILTER(download_wait_path, "patcher_DOWNLOAD_WAIT_PATH")
ORV_FILTER(slice_diag_path, "patcher_SLICE_DIAG_PATH")

ORV_INTERVAL(chunk_wait_summary_ms, "patcher_CHUNK_WAIT_SUMMARY")
ORV_INTERVAL(read_timing_summary_ms, "patcher_READ_TIMING_SUMMARY")
ORV_INTERVAL(slice_timing_summary_ms, "patcher_SLICE_TIMING_SUMMARY")

#undef ORV_SWITCH
#undef ORV_MILLIS
#undef ORV_FILTER
#undef ORV_INTERVAL

PipelineDiagnostics pipeline_diagnostics() {
  // The initialisers must keep the declaration order of PipelineDiagnostics. The path filters are
  // copied out of their statics, so changing the result leaves the process settings alone.
  return {.slice_diag = slice_diag(),
          .slice_diag_path = slice_diag_path(),
          .slice_timing_ms = slice_timing_ms(),
          .slice_watchdog_ms = slice_watchdog_ms(),
          .download_diag = download_diag(),
          .download_wait_log = download_wait_log(),
          .download_wait_path = download_wait_path(),
          .read_run_timing_ms = read_run_timing_ms()};
}

const std::optional<std::string>& cache_ref_diag() {
  // Absent selects no chunk in chunk_selected(), unlike the path filters, where absent matches
  // every path.
  static const std::optional<std::string> value = parse_chunk_selector(env("patcher_CACHE_REF_DIAG"));
  return value;
}

std::uint64_t progress_diag_every_ms() {
  static const std::uint64_t value = parse_progress_diag_every_ms(env("patcher_PROGRESS_DIAG_EVERY_MS"));
  return value;
}

const std::optional<std::pair<double, double>>& progress_diag_range() {
  static const std::optional<std::pair<double, double>> value =
      parse_progress_diag_range(env("patcher_PROGRESS_DIAG_RANGE"));
  return value;
}

}  // namespace patcher::patch::executor::settings
