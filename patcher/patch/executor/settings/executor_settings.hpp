#pragma once
// The executor's diagnostic settings, one accessor each. A value is read
// from the process environment (through the platform layer) the first time it is asked for and then kept
// for the life of the process (concurrent first callers wait for one read);
// nothing is read at start-up. Parsing rules are in setting_parse.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace patcher::patch::executor::settings {

// The process environment's value of `name` (the diagnostic settings' one
// source; read through the platform layer).
std::optional<std::string> environment_value(const char* name);

// Switches.
bool read_diag();           // patcher_READ_DIAG
bool download_diag();       // patcher_DOWNLOAD_DIAG
bool download_wait_log();   // patcher_DOWNLOAD_WAIT_LOG
bool cache_diag();          // patcher_CACHE_DIAG
bool slice_diag();          // patcher_SLICE_DIAG
bool progress_diag();       // patcher_PROGRESS_DIAG
bool queue_diag();          // patcher_QUEUE_DIAG

// Milliseconds (absent = off).
std::optional<std::uint64_t> read_run_timing_ms();   // patcher_READ_RUN_TIMING_MS
std::optional<std::uint64_t> file_watchdog_ms();     // patcher_FILE_WATCHDOG_MS
std::optional<std::uint64_t> apply_watchdog_ms();    // patcher_APPLY_WATCHDOG_MS
std::optional<std::uint64_t> cache_timing_ms();      // patcher_CACHE_TIMING_MS
std::optional<std::uint64_t> slice_timing_ms();      // patcher_SLICE_TIMING_MS
std::optional<std::uint64_t> slice_watchdog_ms();    // patcher_SLICE_WATCHDOG_MS
std::optional<std::uint64_t> chunk_wait_diag_ms();   // patcher_CHUNK_WAIT_DIAG_MS
std::optional<std::uint64_t> set_len_warn_ms();      // patcher_SET_LEN_WARN_MS

// Chunks decompressed at once: the number, 1 when unset, unusable or 0
// (patcher_DECOMPRESS_CONCURRENCY).
std::uint64_t decompress_concurrency();

// Path filters (absent = every path).
const std::optional<std::string>& download_wait_path();  // patcher_DOWNLOAD_WAIT_PATH
const std::optional<std::string>& slice_diag_path();     // patcher_SLICE_DIAG_PATH

// Summary intervals: the _MS value, else 5000 ms when the switch is on.
std::optional<std::uint64_t> chunk_wait_summary_ms();    // patcher_CHUNK_WAIT_SUMMARY(_MS)
std::optional<std::uint64_t> read_timing_summary_ms();   // patcher_READ_TIMING_SUMMARY(_MS)
std::optional<std::uint64_t> slice_timing_summary_ms();  // patcher_SLICE_TIMING_SUMMARY(_MS)

// The slice pipeline's diagnostic settings as one value, which the set-up
// copies into the execution's context (tests set their own there).
struct PipelineDiagnostics {
  bool slice_diag = false;
  std::optional<std::string> slice_diag_path;
  std::optional<std::uint64_t> slice_timing_ms;
  std::optional<std::uint64_t> slice_watchdog_ms;
  bool download_diag = false;
  bool download_wait_log = false;
  std::optional<std::string> download_wait_path;
  std::optional<std::uint64_t> read_run_timing_ms;
};
PipelineDiagnostics pipeline_diagnostics();  // from the accessors above

// Cache reference diagnostics chunk selector (patcher_CACHE_REF_DIAG).
const std::optional<std::string>& cache_ref_diag();

// Progress diagnostics line (patcher_PROGRESS_DIAG_EVERY_MS, patcher_PROGRESS_DIAG_RANGE).
std::uint64_t progress_diag_every_ms();
const std::optional<std::pair<double, double>>& progress_diag_range();

}  // namespace patcher::patch::executor::settings
