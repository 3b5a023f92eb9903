#pragma once
// The agent's log file line: "<UTC time> <LEVEL> <spans> <target>: <fields>\n",
// without colour codes. Thread names, source files and line numbers are not
// written; fields named "log.*" (a bridged record's origin) are left out.

#include <chrono>
#include <string>

#include "runtime/log.hpp"

namespace duskline::logging {

// "2026-12-15T11:02:21.123456Z"; "<unknown time>" when it cannot be written.
void append_utc_time(std::string& out, std::chrono::system_clock::time_point time);
// Appends one whole entry (ending in a line break) to `out`.
void append_line(std::string& out, const runtime::log::Event& event);
std::string format_line(const runtime::log::Event& event);

}  // namespace duskline::logging
