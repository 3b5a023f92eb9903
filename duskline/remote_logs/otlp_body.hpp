#pragma once
// The OTLP/HTTP JSON body for one batch of records: compact, members in the
// fixed order, non-ASCII text as UTF-8 (invalid bytes replaced).

#include <optional>
#include <span>
#include <string>

#include "duskline/remote_logs/record.hpp"

namespace duskline::remote_logs {

inline constexpr std::string_view kServiceName = "duskline";
inline constexpr std::string_view kServiceVersion = "0.1.79";

std::string build_otlp_body(std::span<const RemoteLogRecord> records, long pid,
                            const std::optional<std::string>& subject);

}  // namespace duskline::remote_logs
