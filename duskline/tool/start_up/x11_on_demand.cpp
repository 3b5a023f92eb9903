// Xlib and XRandR for agent_tool, loaded on first use. Only the display route
// asks the X server anything, yet linking the two libraries would make every
// run map and relocate them and the X client libraries beneath them. These
// definitions stand in for the functions the display source calls; the tool
// is linked with --as-needed, so neither library is one of its start-up
// libraries, and the first call loads the same system libraries the linker
// would have named and forwards every call to them.
//
// When a library cannot be loaded, the calls answer as an X server that
// cannot be reached does: no display opens (so there is no adapter), and the
// RandR queries on a display answer that the extension is missing.

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>

namespace {

void* open_library(const char* soname) {
  // The library stays loaded for the life of the process.
  return dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

// Loaded once, on the first call from any thread; never changes after.
void* xlib() {
  static void* const lib = open_library("libX11.so.6");
  return lib;
}

void* xrandr() {
  static void* const lib = open_library("libXrandr.so.2");
  return lib;
}

template <class F>
F resolve(void* lib, const char* name) {
  return lib == nullptr ? nullptr : reinterpret_cast<F>(dlsym(lib, name));
}

}  // namespace

// Each stand-in has the prototype of the header's declaration (the compiler
// checks them against each other), looks its target up on its first call and
// answers `fallback` when it has none.
#define ORV_FORWARD(lib, ret, name, params, args, fallback)          \
  extern "C" ret name params {                                       \
    static const auto real = resolve<decltype(&::name)>(lib(), #name); \
    if (real == nullptr) return fallback;                            \
    return real args;                                                \
  }

ORV_FORWARD(xlib, Status, XInitThreads, (void), (), 0)
ORV_FORWARD(xlib, XErrorHandler, XSetErrorHandler, (XErrorHandler handler), (handler), nullptr)
ORV_FORWARD(xlib, Display*, XOpenDisplay, (_Xconst char* name), (name), nullptr)
ORV_FORWARD(xlib, int, XCloseDisplay, (Display * dpy), (dpy), 0)

ORV_FORWARD(xrandr, Bool, XRRQueryExtension, (Display * dpy, int* event_base, int* error_base),
            (dpy, event_base, error_base), False)
ORV_FORWARD(xrandr, XRRScreenResources*, XRRGetScreenResourcesCurrent, (Display * dpy, Window window), (dpy, window),
            nullptr)
ORV_FORWARD(xrandr, void, XRRFreeScreenResources, (XRRScreenResources * resources), (resources), void())
ORV_FORWARD(xrandr, RROutput, XRRGetOutputPrimary, (Display * dpy, Window window), (dpy, window), None)
ORV_FORWARD(xrandr, XRROutputInfo*, XRRGetOutputInfo, (Display * dpy, XRRScreenResources* resources, RROutput output),
            (dpy, resources, output), nullptr)
ORV_FORWARD(xrandr, void, XRRFreeOutputInfo, (XRROutputInfo * info), (info), void())
ORV_FORWARD(xrandr, XRRCrtcInfo*, XRRGetCrtcInfo, (Display * dpy, XRRScreenResources* resources, RRCrtc crtc),
            (dpy, resources, crtc), nullptr)
ORV_FORWARD(xrandr, void, XRRFreeCrtcInfo, (XRRCrtcInfo * info), (info), void())
ORV_FORWARD(xrandr, XRRProviderResources*, XRRGetProviderResources, (Display * dpy, Window window), (dpy, window),
            nullptr)
ORV_FORWARD(xrandr, void, XRRFreeProviderResources, (XRRProviderResources * resources), (resources), void())
ORV_FORWARD(xrandr, XRRProviderInfo*, XRRGetProviderInfo,
            (Display * dpy, XRRScreenResources* resources, RRProvider provider), (dpy, resources, provider), nullptr)
ORV_FORWARD(xrandr, void, XRRFreeProviderInfo, (XRRProviderInfo * info), (info), void())
