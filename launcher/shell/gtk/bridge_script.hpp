#pragma once
// The page side of the bridge, injected into the top frame of the
// launcher's own pages before their scripts: window.__orvalindeShell, the
// window operations, the HTTP bridge's fetch, and in the splash window
// window.splashAPI on top.

#include <string>
#include <string_view>

namespace launcher::shell::gtk {

// The name of the script-message channel the scripts post to.
inline constexpr std::string_view kMessageChannel = "orvalinde";
// Where the launcher's pages load from.
inline constexpr std::string_view kPageOrigin = "orvalinde://localhost/";

// The bridge for the window `label`, carrying that web view's secret.
std::string bridge_script(std::string_view label, std::string_view secret);
std::string splash_script();

}  // namespace launcher::shell::gtk
