#pragma once
// The distribution channel: a copy of the launcher installed and updated by
// the outside channel Veyra carries distribution.json beside its executable.
// Read once at start; every fallback to the standalone channel, and a Veyra
// copy, leaves one desktop-log line under the scope "distribution". A damaged
// or foreign marker can never switch the launcher's own updates off.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "launcher/core/desktop_log/desktop_log.hpp"
#include "launcher/core/environment.hpp"

namespace launcher::distribution {

enum class Distribution : std::uint8_t { Standalone, Veyra };

inline constexpr std::string_view kMarkerFileName = "distribution.json";

// The channel text of a marker's bytes (byte-order marks skipped), or the
// reader's message: what was wrong, with line and column where the syntax is.
std::expected<std::string, std::string> parse_marker(std::string_view bytes);

Distribution detect(const Environment& environment, const desktop_log::DesktopLog& log);

}  // namespace launcher::distribution
