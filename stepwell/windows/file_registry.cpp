/*
 * Carries out registry calls on JSON hive files. An open handle is only a hive choice, a path of
 * names and a write flag, so the calls that touch a key load the hive, walk the path again and
 * work on the fresh copy; a key that has gone in the meantime shows up as kKeyDeleted. Calls that
 * change something pass the crash counter first, then the fault counter, then the handle and
 * access checks, and finally write the whole document back. Pointers returned by the lookup
 * helpers point into that loaded copy and are good for one call only.
 */
#include "stepwell/windows/file_registry.hpp"

#include "stepwell/windows/status.hpp"
#include "stepwell/windows/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace stepwell::windows {
namespace {

using nlohmann::json;

std::string to_hex(const std::vector<std::uint8_t>& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // Setting bit 0x20 lower-cases a letter, so 'F' and 'f' both give 15 and "1F" gives 1 * 16 + 15
  // = 31. The input must hold hex digits only.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nib(hex[i]) * 16 + nib(hex[i + 1])));
  return out;
}

// A hive that has no file yet reads as one without keys, so the first create_key can bring the
// file into being.
json load(const std::filesystem::path& file) {
  auto text = read_hive_text(file);
  if (!text) return json{{"keys", json::array()}};
  try {
    return json::parse(*text);
  } catch (const std::exception&) {
    return json{{"keys", json::array()}};
  }
}

// Adds an empty "keys" array when there is none, so after a failed lookup the caller can push a
// new key straight into it. The pointer is invalid once that array grows or shrinks.
json* child(json& node, std::string_view name) {
  if (!node.contains("keys")) node["keys"] = json::array();
  for (auto& k : node["keys"])
    if (equal_ignore_case(k["name"].get<std::string>(), name)) return &k;
  return nullptr;
}

// An empty path gives the root, which is how the two predefined keys resolve. Null means some name
// on the path no longer exists.
json* find(json& root, const std::vector<std::string>& path) {
  json* node = &root;
  for (const auto& c : path) {
    node = child(*node, c);
    if (!node) return nullptr;
  }
  return node;
}

// Like child(), leaves a "values" array behind, which set_value relies on when it appends.
json* value(json& key, std::string_view name) {
  if (!key.contains("values")) key["values"] = json::array();
  for (auto& v : key["values"])
    if (equal_ignore_case(v["name"].get<std::string>(), name)) return &v;
  return nullptr;
}

// The name alone does not make a link; the value must have the link type too.
bool is_link(json& key) {
  json* v = value(key, "SymbolicLinkValue");
  return v && (*v)["type"].get<std::uint32_t>() == kRegLink;
}

}  // namespace

// Nothing means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_hive_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_hive_text(const std::filesystem::path& file, const std::string& text) {
  // A sibling written and flushed, then renamed over the hive, then the
  // folder flushed: a crash leaves either the old or the new hive.
  auto tmp = file;
  // Added to the full name, HKLM.json becoming HKLM.json.new, so both lie in one folder and the
  // rename stays within one file system.
  tmp += ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes must reach the disk before the rename; otherwise a power cut could leave the hive's
  // name on a file with missing content.
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) return false;
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

FileRegistry::FileRegistry(std::filesystem::path folder, bool elevated, RegistryFaults faults, CrashPoint* crash)
    : folder_(std::move(folder)), elevated_(elevated), faults_(std::move(faults)), crash_(crash) {}

std::filesystem::path FileRegistry::hive_file(bool machine) const { return folder_ / (machine ? "HKLM.json" : "HKU.json"); }

bool FileRegistry::fault() {
  // Counted before any check, so calls that are then refused have a number too. With fail_call = 3
  // only the third call fails; 0 turns the fault off.
  ++calls_;
  return faults_.fail_call != 0 && calls_ == faults_.fail_call;
}

// Each change rewrites its hive in one rename, so a crash lands before a
// change or after it, never inside.
void FileRegistry::changing() {
  // False says that no buffer is written, so a torn crash does not count registry calls. The
  // answer is then false whenever step() returns, and can be dropped.
  if (crash_) (void)crash_->step(false);
}

std::optional<FileRegistry::Handle> FileRegistry::handle_of(RegKey key) const {
  // The predefined keys need no opening and count as writable; for the machine hive the elevation
  // check in each changing call still applies.
  if (key == kHkeyLocalMachine) return Handle{true, {}, true};
  if (key == kHkeyUsers) return Handle{false, {}, true};
  auto it = handles_.find(key);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

Status FileRegistry::open_key(RegKey parent, std::string_view name, std::uint32_t options, std::uint32_t access,
                              RegKey& out) {
  if (fault()) return faults_.fail_status;
  auto h = handle_of(parent);
  if (!h) return kInvalidHandle;
  json hive = load(hive_file(h->machine));
  json* node = find(hive, h->path);
  if (!node) return kKeyDeleted;
  json* c = child(*node, name);
  if (!c) return kFileNotFound;
  // Without the open-link option the store refuses a link rather than
  // follow it: the helper always opens links as keys.
  if ((options & kRegOptionOpenLink) == 0 && is_link(*c)) return kAccessDenied;
  // Read and write access share a standard bit, which must not make a read-only open look like a
  // write. With the Windows values, 0x20006 & ~0x20019 leaves 0x6.
  bool write = (access & kKeyWrite & ~kKeyRead) != 0;
  if (write && h->machine && !elevated_) return kAccessDenied;
  Handle nh{h->machine, h->path, write};
  // The handle keeps the stored spelling, not the one the caller used.
  nh.path.push_back((*c)["name"].get<std::string>());
  out = next_++;
  handles_[out] = std::move(nh);
  return kSuccess;
}

Status FileRegistry::create_key(RegKey parent, std::string_view name, std::uint32_t access, RegKey& out,
                                std::uint32_t& disposition) {
  changing();
  if (fault()) return faults_.fail_status;
  auto h = handle_of(parent);
  if (!h) return kInvalidHandle;
  if (h->machine && !elevated_) return kAccessDenied;
  auto file = hive_file(h->machine);
  json hive = load(file);
  json* node = find(hive, h->path);
  if (!node) return kKeyDeleted;
  // Adding the key before the lookup below makes the call report an existing key, just as if
  // another process had won the race.
  if (faults_.appear_on_create && equal_ignore_case(*faults_.appear_on_create, name) && !child(*node, name)) {
    (*node)["keys"].push_back(json{{"name", std::string(name)}, {"values", json::array()}, {"keys", json::array()}});
  }
  json* c = child(*node, name);
  disposition = c ? kRegOpenedExistingKey : kRegCreatedNewKey;
  // Opening "SOFTWARE" where "Software" exists keeps "Software" in the handle's path; a new key
  // takes the caller's spelling.
  std::string stored = c ? (*c)["name"].get<std::string>() : std::string(name);
  if (!c) (*node)["keys"].push_back(json{{"name", stored}, {"values", json::array()}, {"keys", json::array()}});
  if (!write_hive_text(file, hive.dump(1))) return kRegistryIoFailed;
  Handle nh{h->machine, h->path, (access & 0x6) != 0};
  nh.path.push_back(stored);
  out = next_++;
  handles_[out] = std::move(nh);
  return kSuccess;
}

// Callers ask for the size with null `data`, then call again with a buffer. On input `size` is the
// room in the buffer, and `data` must already have that many elements, because the copy does not
// resize it.
Status FileRegistry::query_value(RegKey key, std::string_view name, std::uint32_t& type,
                                 std::vector<std::uint8_t>* data, std::uint32_t& size) {
  if (fault()) return faults_.fail_status;
  auto h = handle_of(key);
  if (!h) return kInvalidHandle;
  auto file = hive_file(h->machine);
  json hive = load(file);
  json* node = find(hive, h->path);
  if (!node) return kKeyDeleted;
  json* v = value(*node, name);
  if (!v) return kFileNotFound;
  auto bytes = from_hex((*v)["data"].get<std::string>());
  type = (*v)["type"].get<std::uint32_t>();
  if (!data) {
    size = static_cast<std::uint32_t>(bytes.size());
    // The size reported is the one before the growth: a value of 4 bytes answers 4 and is then
    // stored with 5, so a read with that size gets kMoreData.
    if (faults_.grow_value && faults_.grow_times > 0 && equal_ignore_case(*faults_.grow_value, name)) {
      --faults_.grow_times;
      bytes.push_back(0);
      (*v)["data"] = to_hex(bytes);
      write_hive_text(file, hive.dump(1));
    }
    return kSuccess;
  }
  if (bytes.size() > size) {
    // Reports the size needed, so the caller can enlarge its buffer and try again.
    size = static_cast<std::uint32_t>(bytes.size());
    return kMoreData;
  }
  std::copy(bytes.begin(), bytes.end(), data->begin());
  size = static_cast<std::uint32_t>(bytes.size());
  return kSuccess;
}

Status FileRegistry::query_subkey_count(RegKey key, std::uint32_t& subkeys) {
  if (fault()) return faults_.fail_status;
  auto h = handle_of(key);
  if (!h) return kInvalidHandle;
  json hive = load(hive_file(h->machine));
  json* node = find(hive, h->path);
  if (!node) return kKeyDeleted;
  subkeys = node->contains("keys") ? static_cast<std::uint32_t>((*node)["keys"].size()) : 0;
  return kSuccess;
}

Status FileRegistry::enum_value(RegKey key, std::uint32_t index, std::string& name) {
  if (fault()) return faults_.fail_status;
  auto h = handle_of(key);
  if (!h) return kInvalidHandle;
  auto file = hive_file(h->machine);
  json hive = load(file);
  json* node = find(hive, h->path);
  if (!node) return kKeyDeleted;
  // The index is a position in stored order. Deleting a value moves the later ones down by one, so
  // a caller that deletes while counting up would skip some.
  if (!node->contains("values") || index >= (*node)["values"].size()) return kNoMoreItems;
  name = (*node)["values"][index]["name"].get<std::string>();
  // `name` is already filled, so the caller receives a value that a following query will not find.
  // The reset makes this happen once.
  if (faults_.vanish_on_enum && equal_ignore_case(*faults_.vanish_on_enum, name)) {
    (*node)["values"].erase(index);
    write_hive_text(file, hive.dump(1));
    faults_.vanish_on_enum.reset();
  }
  return kSuccess;
}

Status FileRegistry::set_value(RegKey key, std::string_view name, std::uint32_t type,
                               const std::vector<std::uint8_t>& data) {
  changing();
  if (fault()) return faults_.fail_status;
  auto h = handle_of(key);
  if (!h) return kInvalidHandle;
  // The write flag was fixed when the key was opened. Elevation is tested as well because the
  // predefined machine key is always marked writable.
  if (!h->write || (h->machine && !elevated_)) return kAccessDenied;
  auto file = hive_file(h->machine);
  json hive = load(file);
  json* node = find(hive, h->path);
  if (!node) return kKeyDeleted;
  json* v = value(*node, name);
  // An existing value keeps its place and spelling; a new one goes to the end.
  if (v) {
    (*v)["type"] = type;
    (*v)["data"] = to_hex(data);
  } else {
    (*node)["values"].push_back(json{{"name", std::string(name)}, {"type", type}, {"data", to_hex(data)}});
  }
  return write_hive_text(file, hive.dump(1)) ? kSuccess : kRegistryIoFailed;
}

Status FileRegistry::delete_value(RegKey key, std::string_view name) {
  changing();
  if (fault()) return faults_.fail_status;
  auto h = handle_of(key);
  if (!h) return kInvalidHandle;
  if (!h->write || (h->machine && !elevated_)) return kAccessDenied;
  auto file = hive_file(h->machine);
  json hive = load(file);
  json* node = find(hive, h->path);
  if (!node) return kKeyDeleted;
  auto& values = (*node)["values"];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (equal_ignore_case(values[i]["name"].get<std::string>(), name)) {
      values.erase(i);
      // Returning right after the erase matters, since the remaining positions have shifted.
      return write_hive_text(file, hive.dump(1)) ? kSuccess : kRegistryIoFailed;
    }
  }
  return kFileNotFound;
}

Status FileRegistry::delete_key(RegKey parent, std::string_view name, std::uint32_t) {
  changing();
  if (fault()) return faults_.fail_status;
  auto h = handle_of(parent);
  if (!h) return kInvalidHandle;
  if (h->machine && !elevated_) return kAccessDenied;
  auto file = hive_file(h->machine);
  json hive = load(file);
  json* node = find(hive, h->path);
  if (!node) return kKeyDeleted;
  auto& keys = (*node)["keys"];
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!equal_ignore_case(keys[i]["name"].get<std::string>(), name)) continue;
    // Only a key without subkeys can go; its values go with it. Handles still open on it stay in
    // the map and answer kKeyDeleted when used.
    if (keys[i].contains("keys") && !keys[i]["keys"].empty()) return kAccessDenied;
    keys.erase(i);
    return write_hive_text(file, hive.dump(1)) ? kSuccess : kRegistryIoFailed;
  }
  return kFileNotFound;
}

Status FileRegistry::flush_key(RegKey key) {
  if (fault()) return faults_.fail_status;
  return handle_of(key) ? kSuccess : kInvalidHandle;  // every change is already durable
}

// Does nothing for an unknown or predefined key, and is not counted as a call.
void FileRegistry::close_key(RegKey key) { handles_.erase(key); }

}  // namespace stepwell::windows
