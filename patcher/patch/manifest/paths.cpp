#include "patcher/patch/manifest/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "patcher/patch/manifest/reader.hpp"

namespace patcher::patch {

namespace manifest_paths {

namespace {

bool is_control(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return true;
  // U+0080..U+009F in UTF-8.
  return c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9f;
}

bool has_drive_prefix(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// Splits at any of `separators`.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find_first_of(separators, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

PatcherError invalid(std::string_view what, std::string_view text) {
  return PatcherError::invalid_data(fmt::format("{} {}", what, quote_for_message(text)));
}

}  // namespace

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool is_safe_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  // Most names hold no byte that needs a closer look: one pass without
  // branches tells, and only the others get the checks below.
  bool plain = true;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    plain &= c >= 0x20 && c != 0x7f && c != '/' && c != '\\' && c != 0xc2;
  }
  if (plain) return !has_drive_prefix(name);
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '/' || is_control(name, i)) return false;
  }
  if (name.find('\\') == std::string_view::npos) return !has_drive_prefix(name);
  for (std::string_view part : split(name, "\\")) {
    if (part == "." || part == ".." || has_drive_prefix(part)) return false;
  }
  return true;
}

PatcherResult<void> check_symlink_target(std::string_view link_path, std::string_view target) {
  auto refuse = [&] { return std::unexpected(invalid("Unsafe symbolic link target in manifest:", target)); };
  if (target.find('\0') != std::string_view::npos) return refuse();
  if (!target.empty() && (target[0] == '/' || target[0] == '\\' || has_drive_prefix(target))) return refuse();
  // Depth of the link's own directory below the root.
  std::int64_t depth = 0;
  // Only "/" counts here: a backslash inside a name is no separator on every
  // platform, and counting fewer levels is the conservative choice.
  std::vector<std::string_view> link_parts = split(link_path, "/");
  link_parts.pop_back();  // the link's own name
  for (std::string_view part : link_parts) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (std::string_view part : split(target, "/\\")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return refuse();
    } else {
      ++depth;
    }
  }
  return {};
}

PatcherResult<std::filesystem::path> join_install_path(const std::filesystem::path& root, std::string_view relative) {
  auto refuse = [&] { return std::unexpected(invalid("Path escapes the install root:", relative)); };
  if (relative.find('\0') != std::string_view::npos) return refuse();
  const std::filesystem::path rel{std::string(relative)};
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return refuse();
  const std::filesystem::path base = root.lexically_normal();
  const std::filesystem::path joined = (base / rel).lexically_normal();
  // Inside the root: the root's parts are a prefix of the joined parts.
  auto b = base.begin(), j = joined.begin();
  for (; b != base.end() && !b->empty(); ++b, ++j) {
    if (j == joined.end() || *j != *b) return refuse();
  }
  for (; j != joined.end(); ++j) {
    if (*j == "..") return refuse();
  }
  return joined;
}

}  // namespace manifest_paths

ManifestPaths::ManifestPaths(const PatchManifestReader& reader) {
  const Manifest& manifest = reader.manifest();
  directories_.reserve(manifest.directories.size());
  cache_.reserve(manifest.directories.size());
  for (const auto& dir : manifest.directories) directories_[dir.id] = &dir;
}

PatcherResult<const std::string*> ManifestPaths::directory_path(std::int64_t id) {
  // Walk up to the first ancestor whose path is known (or that has none),
  // then build the paths back down, caching each.
  std::vector<const Directory*> chain;
  const std::string* base = nullptr;
  std::int64_t current = id;
  for (;;) {
    if (current == 0) break;
    if (auto cached = cache_.find(current); cached != cache_.end()) {
      base = &cached->second;
      break;
    }
    auto found = directories_.find(current);
    if (found == directories_.end() || found->second->name.empty() || cyclic_.contains(current)) break;
    auto again = std::find_if(chain.begin(), chain.end(), [&](const Directory* d) { return d->id == current; });
    if (again != chain.end()) {
      // A cycle of parent links: its members get no path; directories below
      // it start from their own names.
      for (auto it = again; it != chain.end(); ++it) cyclic_.insert((*it)->id);
      chain.erase(again, chain.end());
      break;
    }
    chain.push_back(found->second);
    current = found->second->parent_id;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Directory& dir = **it;
    if (!manifest_paths::is_safe_name(dir.name)) {
      return std::unexpected(manifest_paths::invalid("Unsafe directory name in manifest:", dir.name));
    }
    std::string path;
    if (base != nullptr && !base->empty()) {
      path.reserve(base->size() + 1 + dir.name.size());
      path += *base;
      path += '/';
    }
    path += dir.name;
    std::string& stored = cache_[dir.id];
    stored = std::move(path);
    base = &stored;
  }
  if (chain.empty()) {
    auto cached = cache_.find(id);
    return cached == cache_.end() ? nullptr : &cached->second;
  }
  return base;
}

PatcherResult<void> ManifestPaths::file_path(std::int64_t directory_id, std::string_view name, std::string& out) {
  if (!manifest_paths::is_safe_name(name)) {
    return std::unexpected(manifest_paths::invalid("Unsafe file name in manifest:", name));
  }
  auto dir = directory_path(directory_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string* dir_path = *dir;
  out.reserve(out.size() + (dir_path ? dir_path->size() + 1 : 0) + name.size());
  if (dir_path != nullptr && !dir_path->empty()) {
    out += *dir_path;
    out += '/';
  }
  out += name;
  return {};
}

PatcherResult<std::string> ManifestPaths::file_path(const File& file) {
  std::string out;
  if (auto ok = file_path(file.directory_id, file.name, out); !ok) return std::unexpected(std::move(ok.error()));
  if (file.symlink_target && !file.symlink_target->empty()) {
    if (auto ok = manifest_paths::check_symlink_target(out, *file.symlink_target); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return out;
}

}  // namespace patcher::patch
