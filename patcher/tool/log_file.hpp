#pragma once
// The developer log of patcher_tool: every event that passes the level and
// every span as it is entered, one JSON object per line ("kind" is "event" or
// "span"), with its fields and its span stack (outermost first; a span line's
// stack ends with the span itself), so a run's nesting can be read back
// exactly.

#include <memory>
#include <string>

#include "patcher/patch/error/patcher_error.hpp"
#include "runtime/log.hpp"

namespace patcher::tool {

// Opens `path` (truncated) and makes a dispatcher at `level` writing to it the
// process default; fails when the file cannot be opened or the level is not
// one of trace, debug, info, warn, error.
patcher::patch::PatcherResult<void> start_log_file(const std::string& path, const std::string& level);

}  // namespace patcher::tool
