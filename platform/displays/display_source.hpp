#pragma once
// DisplaySource: the display-device queries of the operating system, in the
// shape of the Windows calls the agent's display route is written against:
// adapters by index (each with its device name, device string, device key
// and state flags), the monitors of an adapter by index, an adapter's current
// mode and its modes by index, and a machine registry value. A query that
// fails answers nothing.
//
// x_display_source() answers from the X server named by DISPLAY through
// XRandR: one adapter, the primary output (else the first connected one),
// flagged primary; its device string is the first RandR provider's name,
// else the server's vendor; its one monitor is the output's name; modes are
// the output's, the refresh rate the dot clock over htotal times vtotal,
// rounded, and 0 where the mode has no timings. Linux has no registry: every
// registry read answers nothing. Without a display that opens, there is no
// adapter.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::displays {

inline constexpr std::uint32_t kPrimaryDevice = 4;  // a state flag of the adapter

struct DisplayDevice {
  std::string name;           // the device name the other queries take
  std::string device_string;  // the adapter's or monitor's description
  std::string device_key;     // a registry path, or empty
  std::uint32_t state_flags = 0;
};

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frequency = 0;  // hertz; 0 when unknown
};

class DisplaySource {
 public:
  virtual ~DisplaySource() = default;
  virtual std::optional<DisplayDevice> adapter(std::uint32_t index) const = 0;
  virtual std::optional<DisplayDevice> monitor(std::string_view adapter_name, std::uint32_t index) const = 0;
  virtual std::optional<DisplayMode> current_mode(std::string_view adapter_name) const = 0;
  virtual std::optional<DisplayMode> mode(std::string_view adapter_name, std::uint32_t index) const = 0;
  // The "DriverVersion" text value under HKEY_LOCAL_MACHINE\<key_path>.
  virtual std::optional<std::string> registry_driver_version(std::string_view key_path) const = 0;
};

// Takes one snapshot of the X server's outputs now (blocks briefly).
std::unique_ptr<DisplaySource> x_display_source();

// Whole hertz of a mode's timings; 0 when any of them is 0.
std::uint32_t refresh_rate_hz(std::uint64_t dot_clock, std::uint32_t htotal, std::uint32_t vtotal);

}  // namespace platform::displays
