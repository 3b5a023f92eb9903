/*
 * Loads the drive table from the world folder and translates between drive letters and host
 * folders. load_drives stores upper-case letters and absolute folders, and both lookups in Drives
 * rely on that form. Failures come back as values: a message from loading, an empty optional from
 * a lookup.
 */
#include "stepwell/windows/world.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace stepwell::windows {

std::optional<std::filesystem::path> Drives::root_of(std::string_view drive) const {
  // Takes exactly a letter and a colon: "c:" finds the entry for C, while "c:\" has three
  // characters and finds nothing.
  if (drive.size() != 2 || drive[1] != ':') return std::nullopt;
  char letter = drive[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  auto it = roots.find(letter);
  if (it == roots.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Drives::windows_path_of(const std::filesystem::path& host) const {
  std::error_code ec;
  for (const auto& [letter, root] : roots) {
    // Links in the root are resolved but the host path is used as given, so the caller must pass a
    // canonical absolute path for the two to line up. A root that fails to resolve is skipped.
    auto canonical_root = std::filesystem::weakly_canonical(root, ec);
    if (ec) continue;
    auto rel = host.lexically_relative(canonical_root);
    if (rel.empty() || rel.native().starts_with("..")) continue;
    std::string out{letter, ':'};
    for (const auto& part : rel) {
      if (part == ".") continue;
      out += "\\" + part.string();
    }
    // A drive root needs its backslash, as "C:" alone isn't a root path. With root /w/c, /w/c
    // gives "C:\" and /w/c/a/b gives "C:\a\b".
    if (out.size() == 2) out += "\\";
    return out;
  }
  return std::nullopt;
}

std::expected<Drives, std::string> load_drives(const std::filesystem::path& world) {
  std::ifstream in(world / "drives.json");
  if (!in) return std::unexpected("The world folder has no drives.json: " + world.string());
  try {
    auto doc = nlohmann::json::parse(in);
    Drives drives;
    for (const auto& [letter, folder] : doc.at("drives").items()) {
      if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0])))
        return std::unexpected("drives.json: bad drive letter " + letter);
      std::filesystem::path p = folder.get<std::string>();
      if (p.is_relative()) p = world / p;
      drives.roots[static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])))] =
          std::filesystem::absolute(p);
    }
    if (doc.contains("protected"))
      for (const auto& p : doc["protected"]) drives.protected_paths.push_back(p.get<std::string>());
    return drives;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("drives.json: ") + e.what());
  }
}

}  // namespace stepwell::windows
