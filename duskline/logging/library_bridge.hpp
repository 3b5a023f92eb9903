#pragma once
// The bridge for libraries' plain log records: spdlog's process-wide default
// logger is replaced by one whose sink turns each record into an event of the
// structured facility (target: the logger's name; the record's origin goes
// into "log.file" / "log.line" fields, which the file does not write).
// Installed once per process; a second installation fails.

#include "runtime/error.hpp"
#include "runtime/log_filter.hpp"

namespace duskline::logging {

inline constexpr const char* kBridgeLoggerName = "library";

// Sets the default logger's level to `max_level` (the facility's maximum).
runtime::Result<void> install_library_bridge(runtime::log::FilterLevel max_level);

}  // namespace duskline::logging
