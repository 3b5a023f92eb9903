#pragma once
// RemoteLogRecord: one captured log event on its way to the collector. Owned
// by whoever holds it: the channel, then the worker's buffer.

#include <string>
#include <utility>
#include <vector>

#include "runtime/log.hpp"

namespace duskline::remote_logs {

struct RemoteLogRecord {
  std::string time_unix_nano;  // decimal nanoseconds since 1970 ("0" before it)
  runtime::log::Level level = runtime::log::Level::Info;
  std::string body;
  std::vector<std::pair<std::string, std::string>> attributes;  // in order; keys may repeat
};

inline constexpr std::string_view kRemoteLogsTarget = "duskline::remote_logs";

}  // namespace duskline::remote_logs
