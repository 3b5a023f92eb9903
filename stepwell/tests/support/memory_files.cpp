/*
 * Keeps a disk in a map keyed by folded path, with a second map marking the files whose contents a
 * reboot loses. A changing operation that can refuse does so before it takes its number, so a
 * refused call neither shifts the numbering nor enters the trace. It then asks mutating() whether
 * to end the process and, if not, updates the maps. Apart from the torn durable create, a crash
 * leaves the tree as it was before the call.
 */
#include "memory_files.hpp"

#include <algorithm>

namespace stepwell::testing {

namespace w = windows;

// Stops trimming at three characters so that a drive root keeps its backslash: "c:\Games\" becomes
// "C:\GAMES", while "c:\" becomes "C:\".
std::string MemoryFiles::key(std::string_view path) {
  std::string k(path);
  while (k.size() > 3 && k.back() == '\\') k.pop_back();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 can be.
  for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

// A marked file is left out entirely, so contents it held before the unflushed write do not come
// back either.
MemoryFiles::Tree MemoryFiles::live_durable() const {
  Tree out;
  for (const auto& [k, n] : live_) {
    auto v = volatile_.find(k);
    if (v == volatile_.end()) out[k] = n;
  }
  return out;
}

// The trace entry comes first, so the crashing call is its last line. Counting starts at 1, which
// is why a crash_at of 0 never matches.
bool MemoryFiles::mutating(std::string_view op, std::string_view path) {
  trace.push_back(std::string(op) + " " + key(path));
  return ++calls_ == crash_at;
}

namespace {
// For a folder directly under the root, "C:\GAMES", this gives "C:", two characters; callers take
// a parent of at most three as the drive, which has no entry in the tree.
std::string parent_of(const std::string& k) { return k.substr(0, k.find_last_of('\\')); }
}  // namespace

w::Win<w::FileAttributes> MemoryFiles::attributes(std::string_view path) {
  auto k = key(path);
  if (k.size() <= 3) return w::FileAttributes{true, false, false};
  auto it = live_.find(k);
  if (it == live_.end()) {
    auto p = live_.find(parent_of(k));
    // Tells a missing name from a missing folder: with only "C:\GAMES" present, "C:\GAMES\A" is
    // file not found and "C:\GAMES\A\B" is path not found.
    return w::win_error(p == live_.end() && parent_of(k).size() > 3 ? w::kPathNotFound : w::kFileNotFound);
  }
  return w::FileAttributes{it->second.directory, false, it->second.read_only};
}

w::Win<w::FollowedKind> MemoryFiles::kind_following_links(std::string_view path) {
  auto a = attributes(path);
  if (!a) return w::FollowedKind::missing;
  return a->directory ? w::FollowedKind::directory : w::FollowedKind::file;
}

w::Win<void> MemoryFiles::set_read_only(std::string_view path, bool read_only) {
  auto it = live_.find(key(path));
  if (it == live_.end()) return w::win_error(w::kFileNotFound);
  if (mutating("set_read_only", path)) throw Crash{};
  it->second.read_only = read_only;
  return {};
}

w::Win<void> MemoryFiles::delete_file(std::string_view path) {
  auto it = live_.find(key(path));
  if (it == live_.end()) return w::win_error(w::kFileNotFound);
  if (it->second.directory || it->second.read_only) return w::win_error(w::kAccessDenied);
  if (mutating("delete_file", path)) throw Crash{};
  // The mark goes first, because the key is read through the iterator that the next line
  // invalidates.
  volatile_.erase(it->first);
  live_.erase(it);
  return {};
}

w::Win<void> MemoryFiles::remove_directory(std::string_view path) {
  auto k = key(path);
  auto it = live_.find(k);
  if (it == live_.end()) return w::win_error(w::kFileNotFound);
  if (!it->second.directory) return w::win_error(w::kDirectory);
  // The listing has a value here: the two checks above rule out both of its errors.
  if (!list_directory(path)->empty()) return w::win_error(w::kDirNotEmpty);
  if (mutating("remove_directory", path)) throw Crash{};
  live_.erase(it);
  return {};
}

w::Win<void> MemoryFiles::create_directory(std::string_view path, std::string_view) {
  auto k = key(path);
  if (live_.contains(k)) return w::win_error(w::kAlreadyExists);
  if (parent_of(k).size() > 3 && !live_.contains(parent_of(k))) return w::win_error(w::kPathNotFound);
  if (mutating("create_directory", path)) throw Crash{};
  live_[k] = {true, "", false, last(path)};
  return {};
}

w::Win<std::vector<std::string>> MemoryFiles::list_directory(std::string_view path) {
  auto k = key(path);
  auto it = live_.find(k);
  if (it == live_.end()) return w::win_error(w::kPathNotFound);
  if (!it->second.directory) return w::win_error(w::kDirectory);
  std::vector<std::string> names;
  // Takes direct children only: the added backslash keeps "C:\GAMES2" out of "C:\GAMES", and a
  // further backslash means a deeper entry. Names keep their created case but come in key order.
  for (const auto& [child, node] : live_)
    if (child.size() > k.size() + 1 && child.starts_with(k + "\\") && child.find('\\', k.size() + 1) == std::string::npos)
      names.push_back(node.name);
  return names;
}

w::Win<std::uint64_t> MemoryFiles::file_size(std::string_view path) {
  auto it = live_.find(key(path));
  if (it == live_.end() || it->second.directory) return w::win_error(w::kFileNotFound);
  return it->second.bytes.size();
}

std::expected<std::string, w::ReadError> MemoryFiles::read_file(std::string_view path, std::size_t limit) {
  auto it = live_.find(key(path));
  if (it == live_.end()) return std::unexpected(w::ReadError{false, w::WinError{w::kFileNotFound}});
  if (it->second.directory) return std::unexpected(w::ReadError{false, w::WinError{w::kAccessDenied}});
  for (const auto& p : unreadable) {
    if (key(p) == it->first) return std::unexpected(w::ReadError{true, w::WinError{w::kIoDevice}});
  }
  // A file longer than the limit is cut to it without an error.
  return it->second.bytes.substr(0, limit);
}

w::Win<void> MemoryFiles::write_file(std::string_view path, std::string_view bytes) {
  auto k = key(path);
  if (mutating("write_file", path)) throw Crash{};
  live_[k] = {false, std::string(bytes), false, last(path)};
  // Marks the contents as unflushed, so reboot() drops the file unless a replace moves it or a
  // delete removes it first.
  volatile_[k] = true;
  return {};
}

w::Win<std::string> MemoryFiles::security_descriptor(std::string_view) { return std::string(); }

std::expected<void, w::CreateError> MemoryFiles::create_file_durably(std::string_view path, std::string_view bytes) {
  auto k = key(path);
  if (live_.contains(k)) return std::unexpected(w::CreateError{false, w::WinError{w::kFileExists}});
  if (!live_.contains(parent_of(k))) return std::unexpected(w::CreateError{false, w::WinError{w::kPathNotFound}});
  // With 5 bytes, 2 stay. The torn file carries no mark, so it outlives a reboot, and repeating
  // the create then fails with kFileExists.
  if (mutating("create_file_durably", path)) {
    // The name and half the bytes reached the disk before the end.
    live_[k] = {false, std::string(bytes.substr(0, bytes.size() / 2)), false, last(path)};
    throw Crash{};
  }
  live_[k] = {false, std::string(bytes), false, last(path)};
  return {};
}

w::Win<void> MemoryFiles::replace_file(std::string_view source, std::string_view target) {
  auto from = live_.find(key(source));
  if (from == live_.end()) return w::win_error(w::kFileNotFound);
  auto to = live_.find(key(target));
  if (to != live_.end() && to->second.directory) return w::win_error(w::kAccessDenied);
  if (mutating("replace_file", source)) throw Crash{};
  Node moved = from->second;
  // An existing target keeps its own spelling; otherwise the name comes from the path given.
  moved.name = to != live_.end() ? to->second.name : last(target);
  // Dropping the source's mark makes the moved contents durable under the new name.
  volatile_.erase(from->first);
  live_.erase(from);
  live_[key(target)] = moved;
  return {};
}

}  // namespace stepwell::testing
