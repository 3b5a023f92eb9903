#pragma once
// Which of the shell's built-in operations the launcher's pages may call,
// from which windows, and for the HTTP bridge to which addresses. The
// launcher's own commands are not in this table: every page may call them,
// and the commands that care check the calling window themselves.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/context/http_scope.hpp"
#include "launcher/context/web_hosts.hpp"
#include "runtime/error.hpp"

namespace orvalinde_launcher {

enum class Facility { application, events, http, images, menus, paths, resources, tray, webviews, windows, updater };

std::string_view facility_name(Facility facility);

// Where the calling page came from: only the application's own pages, served
// from its asset table, are ever granted anything.
enum class PageKind { local, remote };

// One operation of the shell's catalogue, with whether its facility's default
// set holds it.
struct CatalogueEntry {
  std::string_view name;  // "<facility>:<operation>"
  Facility facility;
  bool in_default_set;
};

struct Grant {
  std::string_view operation;
  Facility facility;
  std::vector<std::string> windows;  // exact label patterns
  PageKind pages = PageKind::local;
  std::optional<std::size_t> scope;  // index into PagePermissionTable::scopes()
};

class PagePermissionTable {
 public:
  explicit PagePermissionTable(const WebHosts& hosts);

  // The shell's whole catalogue, granted or not.
  static const std::vector<CatalogueEntry>& catalogue();

  const std::vector<Grant>& grants() const { return grants_; }
  const std::vector<HttpScope>& scopes() const { return scopes_; }

  // The grant that lets a page of `kind` in the window `window_label` call
  // `operation`; refused otherwise ("operation not allowed: ...").
  runtime::Result<const Grant*> check(std::string_view operation, std::string_view window_label, PageKind kind) const;

  // The scope a granted operation carries, or null when it has none.
  const HttpScope* scope_of(const Grant& grant) const;

 private:
  std::vector<Grant> grants_;
  std::vector<HttpScope> scopes_;
};

// The HTTP bridge's allow list for the given hosts, in order.
std::vector<UrlPatternEntry> http_allow_list(const WebHosts& hosts);

}  // namespace orvalinde_launcher
