/*
 * Gathers the primary adapter's details through a DisplaySource and writes them as JSON. collect()
 * finds the adapter first, because its name and device key are needed for each later query, then
 * passes the raw driver version and mode list through the pure helpers. What cannot be read
 * becomes an empty optional or a placeholder, except a missing primary adapter, which leaves no
 * answer at all.
 */
#include "duskline/displays/displays.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "duskline/api/json_text.hpp"

namespace duskline::displays {
namespace {

constexpr std::string_view kMachineRoot = "\\Registry\\Machine\\";
constexpr std::string_view kAmdKey = "SOFTWARE\\AMD\\CN";

// Empty pieces are kept, so the count is one more than the number of dots: "1..2" gives three
// parts and an empty text gives one.
std::vector<std::string> split_dots(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    out.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

// For "31.0.15.3623" the last two parts join to "153623"; its last five characters, "53623",
// become "536.23".
std::string nvidia_driver_version(const std::string& raw) {
  const auto parts = split_dots(raw);
  if (parts.size() != 4) return raw;
  const std::string joined = parts[2] + parts[3];
  // Shorter text would make the unsigned subtraction below wrap around, so it is returned as it
  // came.
  if (joined.size() < 5) return raw;
  // Bytes, as the maker's form counts them; non-ASCII text gives bytes, not a crash.
  return joined.substr(joined.size() - 5, 3) + "." + joined.substr(joined.size() - 2);
}

std::optional<std::string> driver_version_for(const platform::displays::DisplaySource& source, std::string_view gpu,
                                              std::string_view device_key) {
  // The source takes a path below the machine root, so a key outside that root cannot be looked up
  // and gives no version. The prefix is compared with case.
  if (device_key.size() < kMachineRoot.size() || !device_key.starts_with(kMachineRoot)) return std::nullopt;
  auto raw = source.registry_driver_version(device_key.substr(kMachineRoot.size()));
  if (!raw) return std::nullopt;
  if (gpu.find("NVIDIA") != std::string_view::npos) return nvidia_driver_version(*raw);
  if (gpu.find("AMD") != std::string_view::npos || gpu.find("Radeon") != std::string_view::npos) {
    // The AMD key is consulted only after the adapter's own version was found, and that raw
    // version remains the answer when the key holds none.
    if (auto amd = source.registry_driver_version(kAmdKey)) return amd;
  }
  return raw;
}

std::vector<DisplayResolution> usable_resolutions(const std::vector<platform::displays::DisplayMode>& modes) {
  // The map joins modes of one size and the set drops repeated rates and sorts them: 1920x1080 at
  // 144, 60 and 60 becomes one entry with 60 and 144.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::set<std::uint32_t>> sizes;
  for (const auto& m : modes)
    if (m.width >= 800 && m.height >= 600 && m.frequency != 0) sizes[{m.width, m.height}].insert(m.frequency);
  std::vector<DisplayResolution> out;
  for (const auto& [size, rates] : sizes)
    out.push_back(DisplayResolution{size.first, size.second, std::vector<std::uint32_t>(rates.begin(), rates.end())});
  // The map yields sizes smallest first, hence the sort: 2560x1440 comes before 1920x1200, and
  // that before 1920x1080.
  std::sort(out.begin(), out.end(), [](const DisplayResolution& a, const DisplayResolution& b) {
    return a.width != b.width ? a.width > b.width : a.height > b.height;
  });
  return out;
}

std::optional<DisplayInfo> collect(const platform::displays::DisplaySource& source) {
  std::optional<platform::displays::DisplayDevice> adapter;
  for (std::uint32_t i = 0;; ++i) {
    auto device = source.adapter(i);
    // Running out of adapters before a primary one turns up ends the search without a result.
    if (!device) return std::nullopt;
    if (device->state_flags & platform::displays::kPrimaryDevice) {
      adapter = std::move(device);
      break;
    }
  }
  DisplayInfo info;
  info.gpu = adapter->device_string;
  info.driver_version = driver_version_for(source, info.gpu, adapter->device_key);
  // Index 0 asks for the adapter's first monitor; any others are not looked at.
  const auto monitor = source.monitor(adapter->name, 0);
  info.monitor = monitor ? monitor->device_string : "Unknown";
  if (const auto current = source.current_mode(adapter->name))
    info.current = DisplayMode{current->width, current->height, current->frequency};
  std::vector<platform::displays::DisplayMode> modes;
  for (std::uint32_t j = 0;; ++j) {
    auto m = source.mode(adapter->name, j);
    // The mode list has no count to ask for; the first index without a mode marks its end.
    if (!m) break;
    modes.push_back(*m);
  }
  info.resolutions = usable_resolutions(modes);
  return info;
}

// The keys are written by hand in a fixed order, and an absent driver version or current mode
// becomes null. Texts go through append_string rather than straight into the output.
std::string display_info_json(const DisplayInfo& info) {
  using namespace api::json_text;
  std::string out = "{\"gpu\":";
  append_string(out, info.gpu);
  out += ",\"driver_version\":";
  if (info.driver_version)
    append_string(out, *info.driver_version);
  else
    out += "null";
  out += ",\"monitor\":";
  append_string(out, info.monitor);
  out += ",\"current\":";
  if (info.current) {
    out += "{\"width\":";
    append_uint(out, info.current->width);
    out += ",\"height\":";
    append_uint(out, info.current->height);
    out += ",\"refresh_rate\":";
    append_uint(out, info.current->refresh_rate);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"resolutions\":[";
  for (std::size_t i = 0; i < info.resolutions.size(); ++i) {
    const auto& r = info.resolutions[i];
    // The comma is put before each element but the first, so an empty list stays "[]".
    if (i) out += ',';
    out += "{\"width\":";
    append_uint(out, r.width);
    out += ",\"height\":";
    append_uint(out, r.height);
    out += ",\"refresh_rates\":[";
    for (std::size_t j = 0; j < r.refresh_rates.size(); ++j) {
      if (j) out += ',';
      append_uint(out, r.refresh_rates[j]);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace duskline::displays
