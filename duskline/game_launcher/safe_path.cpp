/*
 * Splits untrusted path text into plain names and refuses it whole at the first unsafe part, so a
 * join starts only once every name has passed.
 */
#include "duskline/game_launcher/safe_path.hpp"

namespace duskline::game_launcher {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::vector<std::string>> safe_relative_components(std::string_view path) {
  if (path.empty() || is_separator(path.front())) return std::nullopt;
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return std::nullopt;
  std::vector<std::string> names;
  bool first = true;
  std::size_t start = 0;
  // The "<=" lets a trailing separator yield one last empty name, which is dropped.
  // "bin\x//./game" gives "bin", "x" and "game".
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const auto name = path.substr(start, end - start);
    if (name == "..") return std::nullopt;
    if (name == "." && first) return std::nullopt;
    if (!name.empty() && name != ".") names.emplace_back(name);
    first = false;
    start = end + 1;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::optional<std::filesystem::path> join_inside(const std::filesystem::path& root, std::string_view path) {
  auto names = safe_relative_components(path);
  if (!names) return std::nullopt;
  auto joined = root;
  // No name holds a "/", which matters because "/=" with an absolute path would replace the root.
  for (const auto& name : *names) joined /= name;
  return joined;
}

}  // namespace duskline::game_launcher
