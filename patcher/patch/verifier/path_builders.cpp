/*
 * Parent references are climbed to the top and the names joined with "/" on the way back down.
 * Scan records name their parent by id, with 0 for the root, and keep their names in string
 * tables; the file variant builds on the directory variant, and a memo passed between calls spares
 * repeated climbs. The manifest variant climbs by table position, uses no memo and normalises the
 * joined text.
 */
#include "patcher/patch/verifier/path_builders.hpp"

#include <string_view>

#include "patcher/patch/verifier/scan_string_table.hpp"

namespace patcher::patch::verifier {

std::optional<std::string> scan_directory_path(std::int64_t directory_id, const std::vector<ScannedDirectory>& directories,
                                               const std::vector<std::string>& directory_strings,
                                               DirectoryPathMemo& memo) {
  // Collect the chain up to the first memoised or unusable ancestor, then
  // build the paths top down (iteratively: the depth is the install's).
  std::vector<const ScannedDirectory*> chain;
  std::optional<std::string> base;
  std::int64_t id = directory_id;
  while (true) {
    if (auto it = memo.find(id); it != memo.end()) {
      base = it->second;
      break;
    }
    const ScannedDirectory* d = find_directory(directories, id);
    if (d == nullptr || string_at(directory_strings, d->name) == nullptr) break;
    chain.push_back(d);
    // A chain longer than the table must contain a cycle, so the climb stops there.
    if (d->parent_id == 0 || chain.size() > directories.size()) break;
    id = d->parent_id;
  }
  // An empty chain means the first id was either memoised or unusable, and base tells which.
  // Otherwise, with directory 2 "maps" under 1 "data", the loop below stores "data" and then
  // "data/maps", so a later call for either id returns at once. An unusable ancestor higher up
  // leaves base empty, and the path starts below it.
  if (chain.empty()) return base;
  std::string path = base.value_or(std::string());
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::string& name = *string_at(directory_strings, (*it)->name);
    path = path.empty() ? name : path + "/" + name;
    memo.insert_or_assign((*it)->path_id, path);
  }
  return path;
}

std::optional<std::string> scan_file_path(std::int64_t parent_id, std::uint32_t name,
                                          const std::vector<ScannedDirectory>& directories,
                                          const std::vector<std::string>& file_strings,
                                          const std::vector<std::string>& directory_strings, DirectoryPathMemo& memo) {
  const std::string* text = string_at(file_strings, name);
  if (text == nullptr) return std::nullopt;
  if (parent_id == 0) return *text;
  // A parent without a usable path does not fail the file: its bare name is returned. Only an
  // unusable name gives none.
  auto parent = scan_directory_path(parent_id, directories, directory_strings, memo);
  if (parent && !parent->empty()) return *parent + "/" + *text;
  return *text;
}

std::string normalised_manifest_directory_path(const std::vector<IndexedDirectory>& table, std::int64_t position) {
  // Raw path: names from the top of the chain down, joined with "/"; an
  // out-of-range parent starts again from an empty text.
  std::vector<const IndexedDirectory*> chain;
  std::int64_t p = position;
  bool restarted = false;
  while (true) {
    if (p < 0 || static_cast<std::uint64_t>(p) >= table.size() || chain.size() > table.size()) {
      restarted = true;
      break;
    }
    chain.push_back(&table[static_cast<std::size_t>(p)]);
    if (chain.back()->parent == -1) break;
    p = chain.back()->parent;
  }
  if (restarted && p == position) return {};
  std::string raw;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // After a restart the text begins with a slash; the split below drops the empty part this
    // creates.
    if (it != chain.rbegin() || restarted) raw += '/';
    raw += (*it)->name;
  }
  std::vector<std::string_view> kept;
  std::string_view rest(raw);
  while (true) {
    const auto sep = rest.find('/');
    const std::string_view part = rest.substr(0, sep);
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so "../a/./b/../c" becomes "a/c" and the
      // result cannot climb above its start.
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  std::string out;
  for (std::string_view part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace patcher::patch::verifier
