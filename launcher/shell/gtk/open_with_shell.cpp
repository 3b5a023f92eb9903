/*
 * Turns a target into a URI, launches GIO's default handler for it and folds a failure into a
 * numbered text. A target with a scheme passes through unchanged; anything else is taken as a path
 * and must exist before the launch.
 */
#include "launcher/shell/gtk/open_with_shell.hpp"

#include <gio/gio.h>

namespace launcher::shell::gtk {

namespace {

std::string failed(int code) { return "shell_execute_failed:" + std::to_string(code); }

// GError codes are unique only within their domain, so a number from another domain must not reach
// the switch.
int code_of(const GError* error) {
  if (error->domain != G_IO_ERROR) return 0;
  switch (error->code) {
    case G_IO_ERROR_NOT_FOUND:
      return 2;
    case G_IO_ERROR_PERMISSION_DENIED:
      return 5;
    case G_IO_ERROR_NOT_SUPPORTED:
    case G_IO_ERROR_FAILED:  // GIO's "no application is registered as handling"
      return 31;
    default:
      return 0;
  }
}

}  // namespace

std::expected<void, std::string> open_with_shell(const std::string& target) {
  std::string uri;
  if (char* scheme = g_uri_parse_scheme(target.c_str())) {
    g_free(scheme);
    uri = target;
  } else {
    // A path such as /tmp/a has no scheme and lands here.
    GFile* file = g_file_new_for_path(target.c_str());
    if (!g_file_query_exists(file, nullptr)) {
      g_object_unref(file);
      return std::unexpected(failed(2));
    }
    char* file_uri = g_file_get_uri(file);
    uri = file_uri;
    g_free(file_uri);
    g_object_unref(file);
  }
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  const int code = error != nullptr ? code_of(error) : 0;
  if (error != nullptr) g_error_free(error);
  return std::unexpected(failed(code));
}

}  // namespace launcher::shell::gtk
