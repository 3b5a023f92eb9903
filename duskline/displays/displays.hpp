#pragma once
// What the game's graphics settings can offer on this machine: the primary
// adapter's name and driver version, its first monitor, the current mode and
// every usable resolution with its refresh rates. collect() walks a
// DisplaySource the way the operating system's display calls are walked; the
// maker rules that turn a raw driver version into the one the adapter's maker
// publishes are pure functions beside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/displays/display_source.hpp"

namespace duskline::displays {

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_rate = 0;
  bool operator==(const DisplayMode&) const = default;
};

struct DisplayResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> refresh_rates;  // ascending, each once
  bool operator==(const DisplayResolution&) const = default;
};

struct DisplayInfo {
  std::string gpu;
  std::optional<std::string> driver_version;
  std::string monitor;  // "Unknown" when the query fails
  std::optional<DisplayMode> current;
  std::vector<DisplayResolution> resolutions;  // largest first
};

// Nothing when no adapter carries the primary flag.
std::optional<DisplayInfo> collect(const platform::displays::DisplaySource& source);

// The modes at least 800x600 with a known frequency, one entry per size,
// widest first, then tallest.
std::vector<DisplayResolution> usable_resolutions(const std::vector<platform::displays::DisplayMode>& modes);

// a.b.c.d -> the last five characters of c and d joined, as "XXX.YY";
// anything else unchanged.
std::string nvidia_driver_version(const std::string& raw);

// The driver_version rule for an adapter (the AMD key read through `source`).
std::optional<std::string> driver_version_for(const platform::displays::DisplaySource& source, std::string_view gpu,
                                              std::string_view device_key);

// The answer's compact JSON; all five keys always written.
std::string display_info_json(const DisplayInfo& info);

}  // namespace duskline::displays
