#include "stepwell/windows/paths.hpp"

#include "stepwell/windows/text.hpp"

namespace stepwell::windows {
namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }
bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::vector<std::string_view> split_components(std::string_view rest) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_sep(rest[i])) {
      if (i > start) parts.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool component_ok(std::string_view c) {
  if (c.empty()) return false;
  if (c.back() == '.' || c.back() == ' ') return false;
  for (char ch : c) {
    switch (ch) {
      case '\0': case ':': case '<': case '>': case '"': case '|': case '?': case '*': return false;
      default: break;
    }
  }
  return true;
}

}  // namespace

bool is_absolute(std::string_view p) {
  if (p.size() >= 3 && is_drive_letter(p[0]) && p[1] == ':' && is_sep(p[2])) return true;
  // \\server\share\ , \\?\ and \\.\ prefixes count as absolute with a root.
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    auto parts = split_components(p.substr(2));
    if (parts.size() >= 2) return true;
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && is_sep(p[3])) return true;
  }
  return false;
}

std::expected<std::string, std::string> validate_installation_path(std::string_view path) {
  const std::string not_local = "The installation path must be an absolute local path.";
  if (!is_absolute(path)) return std::unexpected(not_local);
  if (!(is_drive_letter(path[0]) && path[1] == ':')) return std::unexpected(not_local);
  std::vector<std::string_view> kept;
  for (std::string_view c : split_components(path.substr(3))) {
    if (c == ".") continue;
    if (c == "..") {
      if (kept.empty()) return std::unexpected("Installation path escaped its drive root.");
      kept.pop_back();
      continue;
    }
    if (!is_valid_utf8(c)) return std::unexpected("The installation path must be valid Unicode.");
    if (!component_ok(c)) return std::unexpected("Invalid installation path component.");
    kept.push_back(c);
  }
  if (kept.empty()) return std::unexpected("A drive root cannot be an installation directory.");
  std::string out(path.substr(0, 2));
  for (auto c : kept) {
    out.push_back('\\');
    out.append(c);
  }
  return out;
}

bool paths_equal(std::string_view a, std::string_view b) {
  auto na = validate_installation_path(a);
  auto nb = validate_installation_path(b);
  if (!na || !nb) return false;
  auto ua = utf8_to_utf16(*na);
  auto ub = utf8_to_utf16(*nb);
  if (!ua || !ub || ua->size() > 2147483647u || ub->size() > 2147483647u) return false;
  return ordinal_upper(*ua) == ordinal_upper(*ub);
}

std::optional<DrivePath> parse_drive_path(std::string_view p) {
  if (!(p.size() >= 3 && is_drive_letter(p[0]) && p[1] == ':' && is_sep(p[2]))) return std::nullopt;
  DrivePath out{std::string(p.substr(0, 2)), {}};
  for (std::string_view c : split_components(p.substr(3))) {
    if (c == ".") continue;
    if (c == "..") {
      if (out.components.empty()) return std::nullopt;
      out.components.pop_back();
      continue;
    }
    out.components.emplace_back(c);
  }
  return out;
}

std::string format_drive_path(const DrivePath& path) {
  std::string out = path.drive + "\\";
  for (std::size_t i = 0; i < path.components.size(); ++i) {
    if (i) out.push_back('\\');
    out += path.components[i];
  }
  return out;
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && !is_sep(out.back())) out.push_back('\\');
  std::size_t skip = 0;
  while (skip < name.size() && is_sep(name[skip])) ++skip;
  out.append(name.substr(skip));
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  auto parsed = parse_drive_path(path);
  if (!parsed || parsed->components.empty()) return std::nullopt;
  parsed->components.pop_back();
  return format_drive_path(*parsed);
}

}  // namespace stepwell::windows
