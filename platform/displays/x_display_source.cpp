/*
 * Reads the X server's output layout once and then answers display queries from that copy alone.
 * x_display_source() prepares Xlib, opens the display, lets take_snapshot() fill a Snapshot and
 * closes the connection before handing the Snapshot to an XDisplaySource. A step that finds
 * nothing leaves its part of the Snapshot empty, and the queries pass that on as no answer.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "platform/displays/display_source.hpp"

namespace platform::displays {
namespace {

// An X request the server refuses (an extension it lacks) must not end the
// process, which is what Xlib's default handler does.
int ignore_x_error(::Display*, XErrorEvent*) { return 0; }

// XInitThreads has to come before other Xlib calls, so this runs ahead of XOpenDisplay. The error
// handler belongs to the whole process, not to one connection.
void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_x_error);
  });
}

struct Snapshot {
  std::optional<DisplayDevice> adapter;
  std::optional<DisplayDevice> monitor;
  std::optional<DisplayMode> current;
  std::vector<DisplayMode> modes;
};

// Queries only read s_, so they need no connection. A name must equal the adapter's name exactly;
// with no adapter in the snapshot, no name matches.
class XDisplaySource final : public DisplaySource {
 public:
  explicit XDisplaySource(Snapshot s) : s_(std::move(s)) {}
  std::optional<DisplayDevice> adapter(std::uint32_t index) const override {
    return index == 0 ? s_.adapter : std::nullopt;
  }
  std::optional<DisplayDevice> monitor(std::string_view name, std::uint32_t index) const override {
    return (s_.adapter && name == s_.adapter->name && index == 0) ? s_.monitor : std::nullopt;
  }
  std::optional<DisplayMode> current_mode(std::string_view name) const override {
    return (s_.adapter && name == s_.adapter->name) ? s_.current : std::nullopt;
  }
  std::optional<DisplayMode> mode(std::string_view name, std::uint32_t index) const override {
    if (!s_.adapter || name != s_.adapter->name || index >= s_.modes.size()) return std::nullopt;
    return s_.modes[index];
  }
  std::optional<std::string> registry_driver_version(std::string_view) const override { return std::nullopt; }

 private:
  Snapshot s_;
};

// The result points into res and is valid only until res is freed.
const XRRModeInfo* find_mode(const XRRScreenResources* res, RRMode id) {
  for (int i = 0; i < res->nmode; ++i)
    if (res->modes[i].id == id) return &res->modes[i];
  return nullptr;
}

DisplayMode mode_of(const XRRModeInfo& m) {
  return DisplayMode{m.width, m.height, refresh_rate_hz(m.dotClock, m.hTotal, m.vTotal)};
}

// The primary output when it is connected, else the first connected one.
RROutput choose_output(::Display* dpy, XRRScreenResources* res, RROutput primary) {
  // With outputs A (disconnected), B and C (both connected), primary C gives C, while no primary,
  // or primary A, gives B. None means nothing is connected.
  RROutput first = None;
  for (int i = 0; i < res->noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
    if (info == nullptr) continue;
    const bool connected = info->connection == RR_Connected;
    XRRFreeOutputInfo(info);
    if (!connected) continue;
    if (res->outputs[i] == primary) return primary;
    if (first == None) first = res->outputs[i];
  }
  return first;
}

Snapshot take_snapshot(::Display* dpy) {
  Snapshot s;
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base)) return s;
  const Window root = DefaultRootWindow(dpy);
  // The "Current" call returns what the server already knows, without making it probe the outputs
  // again.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  if (res == nullptr) return s;
  const RROutput output = choose_output(dpy, res, XRRGetOutputPrimary(dpy, root));
  XRROutputInfo* info = output == None ? nullptr : XRRGetOutputInfo(dpy, res, output);
  if (info != nullptr) {
    std::string gpu;
    if (XRRProviderResources* providers = XRRGetProviderResources(dpy, root)) {
      if (providers->nproviders > 0) {
        if (XRRProviderInfo* p = XRRGetProviderInfo(dpy, res, providers->providers[0])) {
          if (p->name != nullptr) gpu = p->name;
          XRRFreeProviderInfo(p);
        }
      }
      XRRFreeProviderResources(providers);
    }
    if (gpu.empty() && ServerVendor(dpy) != nullptr) gpu = ServerVendor(dpy);
    const std::string output_name(info->name, static_cast<std::size_t>(info->nameLen));
    s.adapter = DisplayDevice{output_name, gpu, "", kPrimaryDevice};
    s.monitor = DisplayDevice{output_name + "\\Monitor0", output_name, "", 0};
    // A connected output that is switched off has no CRTC: current stays empty although its modes
    // are still listed.
    if (info->crtc != None) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, info->crtc)) {
        const XRRModeInfo* m = find_mode(res, crtc->mode);
        // The size comes from the CRTC because it takes rotation into account: a 1920x1080 mode
        // turned by 90 degrees reads 1080x1920. Only the rate needs the mode.
        s.current = DisplayMode{crtc->width, crtc->height, m != nullptr ? mode_of(*m).frequency : 0};
        XRRFreeCrtcInfo(crtc);
      }
    }
    // The output lists mode ids only; their details are in res, so res is freed last. An id
    // without details is skipped and leaves no gap in the indexes.
    for (int i = 0; i < info->nmode; ++i)
      if (const XRRModeInfo* m = find_mode(res, info->modes[i])) s.modes.push_back(mode_of(*m));
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(res);
  return s;
}

}  // namespace

std::uint32_t refresh_rate_hz(std::uint64_t dot_clock, std::uint32_t htotal, std::uint32_t vtotal) {
  if (dot_clock == 0 || htotal == 0 || vtotal == 0) return 0;
  // For example, 148500000 / (2200 * 1125) = 60. The product is taken in double, where it cannot
  // wrap as a 32-bit one could.
  return static_cast<std::uint32_t>(
      std::llround(static_cast<double>(dot_clock) / (static_cast<double>(htotal) * static_cast<double>(vtotal))));
}

std::unique_ptr<DisplaySource> x_display_source() {
  prepare_xlib();
  Snapshot s;
  // If no display opens, the caller still gets a source, one that answers nothing.
  if (::Display* dpy = XOpenDisplay(nullptr)) {
    s = take_snapshot(dpy);
    XCloseDisplay(dpy);
  }
  return std::make_unique<XDisplaySource>(std::move(s));
}

}  // namespace platform::displays
