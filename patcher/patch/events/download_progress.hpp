#pragma once
// The download engine's progress interfaces under the names the patcher's
// events use.

#include "patcher-download/engine/progress_reporter.hpp"

namespace patcher::events {

using patcher_download::DownloadProgressReporter;
using patcher_download::DownloadProgressReporterFactory;
using patcher_download::DownloadRequestContext;

}  // namespace patcher::events
