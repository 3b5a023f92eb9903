/*
 * Refuses a decoded manifest whose records contradict each other, working on its text and numbers
 * alone without looking at the disk. One pass compares each regular file's size with its chunks.
 * The other first collects the targets of all links, then walks each link with a stack of
 * directories entered and a queue of parts still to visit. Both stop at the first failure and need
 * a reader that already holds its manifest.
 */
#include "patcher/patch/manifest/release_records.hpp"

#include <fmt/format.h>

#include <deque>
#include <unordered_map>
#include <vector>

#include "patcher/patch/manifest/chunk_index.hpp"
#include "patcher/patch/manifest/paths.hpp"
#include "patcher/patch/manifest/reader.hpp"

namespace patcher::patch::release_records {

namespace {

// Splits at "/" and "\" (both separate on one platform or the other),
// dropping empty and "." parts.
void push_parts(std::string_view text, std::deque<std::string>& pending) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find_first_of("/\\", start);
    const auto part = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // Goes in front, so a link's target is walked before what followed the link: "x/./y" ahead of a
  // pending "c" gives x, y, c. Parts named ".." are kept for the walk to resolve.
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

// The install-relative path walked so far, kept as one text so that each
// step costs only its own part.
class WalkedPath {
 public:
  bool empty() const { return ends_.empty(); }
  void push(std::string_view part) {
    ends_.push_back(text_.size());
    if (!text_.empty()) text_ += '/';
    text_ += part;
  }
  // Needs a part to remove. After pushing "a" and "b" the text is "a/b" and ends_ is 0, 1; popping
  // cuts the text to length 1, which takes the slash away too.
  void pop() {
    text_.resize(ends_.back());
    ends_.pop_back();
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;  // the text's length before each part
};

PatcherError leaves_root(std::string_view link_path, std::string_view target) {
  return PatcherError::invalid_data(
      fmt::format("Symbolic link {} leads out of the install root through the links it passes: {}",
                  manifest_paths::quote_for_message(link_path), manifest_paths::quote_for_message(target)));
}

}  // namespace

PatcherResult<void> check_link_chain(std::string_view link_path, std::string_view target, const LinkLookup& lookup) {
  if (auto alone = manifest_paths::check_symlink_target(link_path, target); !alone) return alone;
  // Start in the link's own directory, with the target's parts in front of
  // whatever is still to walk; a part that names a link is replaced by that
  // link's target, read from the link's own directory.
  WalkedPath at;
  {
    std::deque<std::string> own;
    push_parts(link_path, own);
    // Drops the link's own name, leaving its directory. The test is needed because pop_back on an
    // empty deque is undefined.
    if (!own.empty()) own.pop_back();
    for (const auto& part : own) at.push(part);
  }
  std::deque<std::string> pending;
  push_parts(target, pending);
  int hops = 0;
  // For link "bin/cur" with target "../lib/x", the walk starts at "bin", returns to the root and
  // enters "lib". If "lib" is itself a link to "../etc", the queue becomes "..", "etc", "x", and
  // the ".." at the root is refused.
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      if (at.empty()) return std::unexpected(leaves_root(link_path, target));
      at.pop();
      continue;
    }
    at.push(part);
    auto next = lookup(at.text());
    // A path that is no link is taken as an ordinary directory or file, whether or not the release
    // holds it.
    if (!next) continue;
    // Forty links may be followed and the forty-first fails. A link to itself ends here, and so
    // does a longer chain that has no loop.
    if (++hops > kMaxLinkHops) {
      return std::unexpected(PatcherError::invalid_data(fmt::format(
          "Symbolic link {} never resolves: its chain of links loops", manifest_paths::quote_for_message(link_path))));
    }
    const char c = next->empty() ? '\0' : (*next)[0];
    // Covers a leading slash or backslash and drive forms such as "C:", which would restart the
    // walk outside the install root. An empty target passes and adds no parts.
    if (c == '/' || c == '\\' || (next->size() >= 2 && (*next)[1] == ':')) {
      return std::unexpected(leaves_root(link_path, target));
    }
    // Removes the link's own name, because its target is relative to the directory that holds it.
    at.pop();
    push_parts(*next, pending);
  }
  return {};
}

PatcherResult<void> check_file_sizes(const PatchManifestReader& reader, const ManifestChunkIndex& index) {
  const auto* files = reader.files();
  if (files == nullptr) return {};
  std::vector<ManifestChunkIndex::Found> found;
  for (const File& file : *files) {
    if (file.is_symlink()) continue;
    // The buffer is reused between files and must match the number of chunk ids, one result slot
    // for each.
    found.resize(file.chunk_ids.size());
    index.find_sizes(file.chunk_ids, found);
    std::uint64_t sum = 0;
    bool known = true;
    for (const auto& f : found) {
      // Entry 0 marks a chunk the index does not hold; the sum is then meaningless and the size
      // goes unchecked.
      if (f.entry == 0) {
        known = false;
        break;
      }
      // The sum is 64 bits wide, so chunks of 32-bit sizes can add up past 4 GiB.
      sum += static_cast<std::uint32_t>(f.uncompressed_size);
    }
    // Chunks of 100 and 50 bytes need a file size of 150; a file without chunks must have size 0.
    if (!known || sum == file.size) continue;
    ManifestPaths paths(reader);
    // Resolved only for the message, with the bare file name standing in when that fails.
    auto path = paths.file_path(file);
    const std::string shown = path ? manifest_paths::quote_for_message(*path) : manifest_paths::quote_for_message(file.name);
    return std::unexpected(PatcherError::invalid_data(
        fmt::format("File {} in manifest has size {} but its chunks hold {} bytes", shown, file.size, sum)));
  }
  return {};
}

PatcherResult<void> check_link_chains(const PatchManifestReader& reader) {
  const auto* files = reader.files();
  if (files == nullptr) return {};
  std::vector<const File*> links;
  for (const File& file : *files) {
    if (file.is_symlink()) links.push_back(&file);
  }
  if (links.empty()) return {};
  ManifestPaths paths(reader);
  std::unordered_map<std::string, std::string> targets;
  std::vector<std::pair<std::string, const File*>> named;
  for (const File* file : links) {
    auto path = paths.file_path(*file);
    if (!path) return std::unexpected(std::move(path.error()));
    // If two links share a path, the later target serves lookups, yet both are still checked with
    // their own target below.
    targets[*path] = *file->symlink_target;
    named.emplace_back(std::move(*path), file);
  }
  // Matches exact text, so the paths used as keys must have the same slash-joined form that
  // WalkedPath builds.
  const LinkLookup lookup = [&](std::string_view path) -> std::optional<std::string> {
    auto it = targets.find(std::string(path));
    if (it == targets.end()) return std::nullopt;
    return it->second;
  };
  for (const auto& [path, file] : named) {
    if (auto ok = check_link_chain(path, *file->symlink_target, lookup); !ok) return ok;
  }
  return {};
}

}  // namespace patcher::patch::release_records
