/*
 * Maps an asset key to a content type by the text after the last dot of its file name, ignoring
 * case, with a generic binary type for anything not in the table.
 */
#include "launcher/context/content_type.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace orvalinde_launcher {

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"webp", "image/webp"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"wasm", "application/wasm"},
  };
  // Cutting the folders off first keeps their dots out of the search: "/v1.2/readme" becomes
  // "readme", which has no extension.
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Only the last part counts, so "app.min.js" gives "js"; a trailing dot gives "", which matches
  // no row.
  std::string extension(name.substr(dot + 1));
  // The unsigned char parameter matters, since tolower is undefined for negative values.
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [ext, type] : types) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace orvalinde_launcher
