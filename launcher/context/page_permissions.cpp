/*
 * Decides which shell operations a page may call. A fixed catalogue gives each operation its
 * facility and says whether it is in that facility's default set; the constructor turns a
 * selection of it into grants and gives the HTTP ones an address scope built from the hosts. check
 * answers from the grants alone, so a catalogue entry that was not selected is refused just like
 * an unknown name. The grant it returns can be handed to scope_of to find the addresses it is
 * limited to.
 */
#include "launcher/context/page_permissions.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace orvalinde_launcher {
namespace {

using enum Facility;

// The shell's catalogue. Menus and tray are granted by their default sets
// but used by no page.
const std::vector<CatalogueEntry> entries{
    {"app:name", application, true},
    {"app:version", application, true},
    {"app:identifier", application, true},
    {"app:shell-version", application, true},
    {"app:bundle-type", application, true},
    {"app:supports-multiple-windows", application, true},
    {"app:register-listener", application, true},
    {"app:remove-listener", application, true},
    {"app:show", application, false},
    {"app:hide", application, false},
    {"app:set-theme", application, false},

    {"event:emit", events, true},
    {"event:emit-to", events, true},
    {"event:listen", events, true},
    {"event:unlisten", events, true},

    {"http:fetch", http, true},
    {"http:fetch-send", http, true},
    {"http:fetch-read-body", http, true},
    {"http:fetch-cancel", http, true},
    {"http:fetch-cancel-body", http, true},

    {"image:from-bytes", images, true},
    {"image:from-path", images, true},
    {"image:new", images, true},
    {"image:rgba", images, true},
    {"image:size", images, true},

    {"menu:new", menus, true},
    {"menu:append", menus, true},
    {"menu:prepend", menus, true},
    {"menu:insert", menus, true},
    {"menu:remove", menus, true},
    {"menu:remove-at", menus, true},
    {"menu:items", menus, true},
    {"menu:get", menus, true},
    {"menu:popup", menus, true},
    {"menu:create-default", menus, true},
    {"menu:set-as-application-menu", menus, true},
    {"menu:set-as-window-menu", menus, true},
    {"menu:text", menus, true},
    {"menu:set-text", menus, true},
    {"menu:is-enabled", menus, true},
    {"menu:set-enabled", menus, true},
    {"menu:set-accelerator", menus, true},
    {"menu:is-checked", menus, true},
    {"menu:set-checked", menus, true},
    {"menu:set-icon", menus, true},
    {"menu:set-as-help-menu", menus, true},
    {"menu:set-as-windows-menu", menus, true},

    {"path:basename", paths, true},
    {"path:dirname", paths, true},
    {"path:extname", paths, true},
    {"path:is-absolute", paths, true},
    {"path:join", paths, true},
    {"path:normalize", paths, true},
    {"path:resolve", paths, true},
    {"path:resolve-directory", paths, true},

    {"resources:close", resources, true},

    {"tray:new", tray, true},
    {"tray:get-by-id", tray, true},
    {"tray:remove-by-id", tray, true},
    {"tray:set-icon", tray, true},
    {"tray:set-menu", tray, true},
    {"tray:set-tooltip", tray, true},
    {"tray:set-title", tray, true},
    {"tray:set-visible", tray, true},
    {"tray:set-temp-dir-path", tray, true},
    {"tray:set-icon-as-template", tray, true},
    {"tray:set-show-menu-on-left-click", tray, true},
    {"tray:set-show-menu-on-right-click", tray, true},

    {"webview:list", webviews, true},
    {"webview:position", webviews, true},
    {"webview:size", webviews, true},
    {"webview:toggle-devtools", webviews, true},
    {"webview:create", webviews, false},
    {"webview:close", webviews, false},
    {"webview:navigate", webviews, false},

    {"window:all", windows, true},
    {"window:scale-factor", windows, true},
    {"window:inner-position", windows, true},
    {"window:outer-position", windows, true},
    {"window:inner-size", windows, true},
    {"window:outer-size", windows, true},
    {"window:is-fullscreen", windows, true},
    {"window:is-minimized", windows, true},
    {"window:is-maximized", windows, true},
    {"window:is-focused", windows, true},
    {"window:is-decorated", windows, true},
    {"window:is-resizable", windows, true},
    {"window:is-maximizable", windows, true},
    {"window:is-minimizable", windows, true},
    {"window:is-closable", windows, true},
    {"window:is-visible", windows, true},
    {"window:is-enabled", windows, true},
    {"window:is-always-on-top", windows, true},
    {"window:title", windows, true},
    {"window:current-monitor", windows, true},
    {"window:primary-monitor", windows, true},
    {"window:available-monitors", windows, true},
    {"window:monitor-from-point", windows, true},
    {"window:cursor-position", windows, true},
    {"window:theme", windows, true},
    {"window:activity-name", windows, true},
    {"window:scene-identifier", windows, true},
    {"window:internal-toggle-maximize", windows, true},
    {"window:center", windows, false},
    {"window:set-size", windows, false},
    {"window:start-dragging", windows, false},
    {"window:minimize", windows, false},
    {"window:maximize", windows, false},
    {"window:unmaximize", windows, false},
    {"window:close", windows, false},
    {"window:destroy", windows, false},
    {"window:hide", windows, false},
    {"window:show", windows, false},
    {"window:set-position", windows, false},
    {"window:set-decorations", windows, false},
    {"window:set-fullscreen", windows, false},
    {"window:set-title", windows, false},
    {"window:set-always-on-top", windows, false},
    {"window:set-focus", windows, false},

    {"updater:check", updater, false},
    {"updater:download", updater, false},
    {"updater:install", updater, false},
    {"updater:download-and-install", updater, false},
};

// The grants beyond the default sets.
constexpr std::string_view extra_window_operations[] = {"window:center", "window:set-size", "window:start-dragging"};
// http is absent because its operations need a scope and are added separately; listing it here
// would create grants without one, and check would find those first. updater is absent too, and
// its entries are outside the default set, so no updater operation is granted. Adding a facility
// grants all its entries marked true.
constexpr Facility default_sets[] = {paths, events, windows, webviews, application, images, resources, menus, tray};

}  // namespace

// The views returned are string literals and stay valid for the whole run. A new facility needs a
// case here, or it is reported as "unknown".
std::string_view facility_name(Facility facility) {
  switch (facility) {
    case application: return "application";
    case events: return "events";
    case http: return "http";
    case images: return "images";
    case menus: return "menus";
    case paths: return "paths";
    case resources: return "resources";
    case tray: return "tray";
    case webviews: return "webviews";
    case windows: return "windows";
    case updater: return "updater";
  }
  return "unknown";
}

// Lists what exists, not what is granted: "window:close" is in it, yet check refuses it.
const std::vector<CatalogueEntry>& PagePermissionTable::catalogue() { return entries; }

// The host pattern "*.d" needs the dot, so it admits "a.d" and "a.b.d" but not "d"; hence the web
// domain appears in both forms, while the content domain is admitted by subdomain only. An entry
// without a port admits just the scheme's default port, whereas ":*" admits any port. "**" matches
// the same as "*".
std::vector<UrlPatternEntry> http_allow_list(const WebHosts& hosts) {
  return {
      {"http://localhost/**"},
      {"http://localhost:*/*"},
      {"http://127.0.0.1/**"},
      {"http://127.0.0.1:*/*"},
      {fmt::format("https://{}/**", hosts.web_domain)},
      {fmt::format("https://*.{}/**", hosts.web_domain)},
      {fmt::format("https://*.{}/**", hosts.content_domain)},
      {fmt::format("https://{}/**", hosts.discord)},
  };
}

// Reads the catalogue, which is filled during static initialisation, so a table must not be built
// from a static initialiser in another source file, where the catalogue could still be empty.
PagePermissionTable::PagePermissionTable(const WebHosts& hosts) {
  const std::vector<std::string> both{"main", "splash"};
  // Each grant made here covers both windows and local pages only. scope is an index into scopes_
  // rather than a pointer, so it stays right while scopes_ grows and when the table is moved.
  const auto add = [&](const CatalogueEntry& entry, std::optional<std::size_t> scope) {
    grants_.push_back({entry.name, entry.facility, both, PageKind::local, scope});
  };
  // 1. The default sets of the plain facilities.
  for (const auto facility : default_sets) {
    for (const auto& entry : entries) {
      // Entries marked false are skipped, so "app:show" gets no grant although its facility is
      // listed.
      if (entry.facility == facility && entry.in_default_set) add(entry, std::nullopt);
    }
  }
  // 2. Three window operations beyond the default set.
  for (const auto name : extra_window_operations) {
    // The result of find is used directly, so each name must be in the catalogue. These three are
    // marked false there; marking one true would grant it twice.
    add(*std::ranges::find(entries, name, &CatalogueEntry::name), std::nullopt);
  }
  // 3. The HTTP bridge's default set, each operation with a scope entry of its own.
  for (const auto& entry : entries) {
    if (entry.facility != http || !entry.in_default_set) continue;
    // The scope has to be appended before its grant, because the grant takes the index of the last
    // element. The five HTTP operations get indexes 0 to 4, in catalogue order, each with the same
    // allow list and an empty deny list.
    scopes_.emplace_back(http_allow_list(hosts), std::vector<UrlPatternEntry>{});
    add(entry, scopes_.size() - 1);
  }
}

runtime::Result<const Grant*> PagePermissionTable::check(std::string_view operation, std::string_view window_label,
                                                         PageKind kind) const {
  // Only the first grant for an operation is looked at. This works because each operation is
  // granted once; a second grant meant for another window would never be reached.
  const auto it = std::ranges::find(grants_, operation, &Grant::operation);
  // The end test must come first, as the other two read the grant. "window:center" passes from a
  // local page in "splash"; it fails from any other label or page kind, and "window:show" fails
  // everywhere because it has no grant. All three cases give the same error, which names the
  // operation and window but not the reason.
  if (it == grants_.end() || it->pages != kind || std::ranges::find(it->windows, window_label) == it->windows.end()) {
    return std::unexpected(runtime::Error(
        "permission_denied", fmt::format("operation not allowed: {} from window \"{}\"", operation, window_label)));
  }
  // Points into grants_, so the result must not outlive the table.
  return &*it;
}

const HttpScope* PagePermissionTable::scope_of(const Grant& grant) const {
  // Null means the grant carries no address limit, as for everything but the HTTP operations. The
  // index only has meaning in the table that issued the grant; at() throws if it is out of range.
  return grant.scope ? &scopes_.at(*grant.scope) : nullptr;
}

}  // namespace orvalinde_launcher
