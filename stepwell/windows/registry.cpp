/*
 * Reads, checks and deletes registry data through the RegistryApi calls, opening paths one
 * component at a time so that a link key is noticed at the level where it stands. Every opened
 * handle passes into a Key, which closes it. Absence is an empty optional, apart from errors,
 * which are message texts. Data is read first and validated after: read_value returns raw bytes,
 * and the typed readers and the enumeration apply validate_value to them. Deletion uses the same
 * walk to inspect a leaf before removing it.
 */
#include "stepwell/windows/registry.hpp"

#include "stepwell/windows/sid.hpp"
#include "stepwell/windows/status.hpp"
#include "stepwell/windows/text.hpp"

namespace stepwell::windows::registry {
namespace {

constexpr std::uint32_t kReadAccess = kKeyRead | kKeyWow64_64Key;               // 0x20119
constexpr std::uint32_t kWriteAccess = kKeyRead | kKeyWrite | kKeyWow64_64Key;  // 0x2011F
// Upper limit in bytes for one value's data, applied before the read buffer is allocated and again
// on validation.
constexpr std::size_t kMaxData = 1048576;

std::unexpected<std::string> fail(std::string m) { return std::unexpected(std::move(m)); }
std::unexpected<std::string> failed(std::string_view operation, Status status) {
  return fail("Registry " + std::string(operation) + " failed (Windows error " + std::to_string(status) + ").");
}
bool not_found(Status s) { return s == kFileNotFound || s == kPathNotFound; }

// Win32 takes names that end at the first null, so a name with a null inside would there address a
// shorter one.
Result<void> check_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail("A registry name contains a null character.");
  return {};
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The index runs one past the last character so that the final component is pushed too. Empty
  // components are kept, since check_path relies on seeing them to refuse leading, trailing or
  // doubled backslashes.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      out.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

Result<void> check_path(std::string_view path) {
  if (path.empty()) return fail("Invalid registry path.");
  for (char c : path)
    if (c == '/' || c == '\0') return fail("Invalid registry path.");
  for (const auto& c : split_path(path))
    if (c.empty() || c == "." || c == "..") return fail("Invalid registry path.");
  return {};
}

// Walks `components` below `root` without following links.
Result<std::optional<Key>> walk(RegistryApi& api, RegKey root, const std::vector<std::string>& components,
                                bool write, bool create) {
  const std::uint32_t access = write ? kWriteAccess : kReadAccess;
  std::optional<Key> parent;  // none while at the root
  for (const auto& component : components) {
    if (auto ok = check_name(component); !ok) return std::unexpected(ok.error());
    RegKey from = parent ? parent->get() : root;
    RegKey opened = 0;
    // The open-link option opens a link key itself instead of its target, which lets the query
    // below recognise it.
    Status status = api.open_key(from, component, kRegOptionOpenLink, access, opened);
    if (create && not_found(status)) {
      std::uint32_t disposition = 0;
      status = api.create_key(from, component, access, opened, disposition);
      // The key was missing a moment ago, so an existing one means somebody else made it in
      // between. create_key has no open-link option, so such a key might have been reached through
      // a link. No Key owns the handle yet, hence the explicit close.
      if (status == kSuccess && disposition != kRegCreatedNewKey) {
        api.close_key(opened);
        return fail("Launcher registry changed while a missing key was created.");
      }
    }
    if (not_found(status)) return std::optional<Key>();
    if (status != kSuccess) return failed("key open", status);
    Key key(api, opened);
    std::uint32_t type = 0, size = 0;
    // With null data only the type and size are asked for. An ordinary key has no such value, so
    // not found is the normal answer here.
    Status link = api.query_value(key.get(), "SymbolicLinkValue", type, nullptr, size);
    if (link != kSuccess && !not_found(link)) return failed("link inspection", link);
    if (link == kSuccess && type == kRegLink) return fail("A registry symbolic link is not allowed.");
    // Replacing the parent closes the previous level's handle, which was needed only until its
    // child was open. Key has no assignment, so emplace is used.
    parent.emplace(std::move(key));
  }
  return parent;
}

Result<void> check_no_subkeys(const Key& key) {
  std::uint32_t subkeys = 0;
  Status s = key.api().query_subkey_count(key.get(), subkeys);
  if (s != kSuccess) return failed("subkey inspection", s);
  if (subkeys > 0) return fail("Unexpected subkeys in launcher registration.");
  return {};
}

}  // namespace

Result<std::optional<Key>> open_key(RegistryApi& api, RegistryScope scope, std::string_view sid,
                                    std::string_view path, bool write, bool create) {
  if (auto ok = check_path(path); !ok) return std::unexpected(ok.error());
  std::vector<std::string> components;
  RegKey root = kHkeyLocalMachine;
  if (scope == RegistryScope::user) {
    // The SID becomes a single component under HKEY_USERS. The check admits only canonical text,
    // which holds no backslash. In machine scope the argument is ignored.
    if (!is_valid_account_sid(sid)) return fail("Invalid player registry SID.");
    root = kHkeyUsers;
    components.emplace_back(sid);
  }
  for (auto& c : split_path(path)) components.push_back(std::move(c));
  return walk(api, root, components, write, create);
}

Result<std::optional<RegistryValue>> read_value(const Key& key, std::string_view name) {
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  // Asks for the size, then reads into a buffer of that size. A value that grows between the two
  // calls starts the next attempt, and after three the read gives up.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::uint32_t type = 0, size = 0;
    Status s = key.api().query_value(key.get(), name, type, nullptr, size);
    if (not_found(s)) return std::optional<RegistryValue>();
    if (s != kSuccess) return failed("value size read", s);
    if (size > kMaxData) return fail("Launcher registry value is too large.");
    std::vector<std::uint8_t> buffer(size, 0);
    std::uint32_t got = size;
    std::uint32_t type2 = 0;
    s = key.api().query_value(key.get(), name, type2, &buffer, got);
    if (s == kMoreData) continue;  // it grew in between: read again
    if (s != kSuccess) return failed("value read", s);
    // The value may also have shrunk: with 10 bytes announced and 6 delivered, 6 are kept. The
    // kind likewise comes from the second call, so it belongs to these bytes.
    buffer.resize(std::min(size, got));
    return RegistryValue{std::string(name), type2, std::move(buffer)};
  }
  return fail("Launcher registry changed repeatedly while being read.");
}

Result<void> validate_value(const RegistryValue& v) {
  if (v.name.find('\0') != std::string::npos || utf16_length(v.name) > 16383 || v.data.size() > kMaxData)
    return fail("Invalid launcher registry value.");
  const std::size_t n = v.data.size();
  bool ok = false;
  switch (v.kind) {
    case kRegSz:
    // Strings are UTF-16, so the byte count must be even and the last unit zero; the shortest
    // accepted string is 2 zero bytes.
    case kRegExpandSz: ok = n >= 2 && n % 2 == 0 && v.data[n - 1] == 0 && v.data[n - 2] == 0; break;
    case kRegBinary: ok = true; break;
    case kRegDword: ok = n == 4; break;
    case kRegMultiSz:
      // A multi-string needs two zero units at its end, one for the last string and one for the
      // list, hence at least 4 bytes.
      ok = n >= 4 && n % 2 == 0 && v.data[n - 1] == 0 && v.data[n - 2] == 0 && v.data[n - 3] == 0 && v.data[n - 4] == 0;
      break;
    case kRegQword: ok = n == 8; break;
    default: ok = false;
  }
  if (!ok) return fail("Unsupported or malformed launcher registry value.");
  return {};
}

Result<std::optional<std::string>> read_string(RegistryApi& api, RegistryScope scope, std::string_view sid,
                                               std::string_view path, std::string_view name) {
  auto key = open_key(api, scope, sid, path, false, false);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::optional<std::string>();
  auto value = read_value(**key, name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::string>();
  if ((*value)->kind != kRegSz && (*value)->kind != kRegExpandSz) return fail("Expected a registry string.");
  if (auto ok = validate_value(**value); !ok) return std::unexpected(ok.error());
  const auto& data = (*value)->data;
  std::u16string units = from_utf16le(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  // Validation has ensured at least one unit and that the last is zero. Just one is removed, so
  // data ending in two terminators is refused by the next check.
  units.pop_back();  // the terminating NUL
  if (units.find(u'\0') != std::u16string::npos) return fail("Registry string contains an embedded null.");
  auto text = utf16_to_utf8(units);
  if (!text) return fail("Invalid UTF-16 registry string.");
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::uint32_t>> read_dword(const Key& key, std::string_view name) {
  auto value = read_value(key, name);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::uint32_t>();
  if (auto ok = validate_value(**value); !ok) return std::unexpected(ok.error());
  if ((*value)->kind != kRegDword) return fail("Expected a registry DWORD.");
  const auto& d = (*value)->data;
  if (d.size() != 4) return fail("Invalid registry DWORD.");
  // The bytes are little-endian: 01 02 00 00 gives 1 + 2 * 256 = 513.
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(d[0]) | (static_cast<std::uint32_t>(d[1]) << 8) |
                                      (static_cast<std::uint32_t>(d[2]) << 16) | (static_cast<std::uint32_t>(d[3]) << 24));
}

Result<std::vector<RegistryValue>> enumerate_values(const Key& key) {
  if (auto ok = check_no_subkeys(key); !ok) return std::unexpected(ok.error());
  std::vector<RegistryValue> values;
  for (std::uint32_t index = 0;; ++index) {
    std::string name;
    Status s = key.api().enum_value(key.get(), index, name);
    if (s == kNoMoreItems) break;
    if (s != kSuccess) return failed("value enumeration", s);
    if (!is_valid_utf8(name)) return fail("Invalid UTF-16 registry value name.");
    auto value = read_value(key, name);
    if (!value) return std::unexpected(value.error());
    // The name was listed a moment ago, so absence here means a concurrent change, and the call
    // fails rather than return an incomplete set.
    if (!*value) return fail("Launcher registry changed during enumeration.");
    if (auto ok = validate_value(**value); !ok) return std::unexpected(ok.error());
    values.push_back(std::move(**value));
  }
  return values;
}

Result<void> delete_key(RegistryApi& api, RegistryScope scope, std::string_view sid, std::string_view path) {
  // Splits at the last backslash, so A\B\C gives parent A\B and leaf C. A path with one component
  // has no parent to open and is refused.
  std::size_t cut = path.rfind('\\');
  if (cut == std::string_view::npos) return fail("Invalid registry deletion path.");
  auto parent = open_key(api, scope, sid, path.substr(0, cut), true, false);
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) return {};
  std::string leaf(path.substr(cut + 1));
  // open_key has checked only the parent part; an empty leaf, as after a trailing backslash, is
  // caught here.
  if (auto ok = check_path(leaf); !ok) return std::unexpected(ok.error());
  {
    // Inspects the leaf for a link or subkeys with read access. The inner scope closes this handle
    // before the deletion; a leaf that is already gone counts as success.
    auto opened = walk(api, (*parent)->get(), {leaf}, false, false);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return {};
    if (auto ok = check_no_subkeys(**opened); !ok) return std::unexpected(ok.error());
  }
  Status s = api.delete_key((*parent)->get(), leaf, kKeyWow64_64Key);
  if (s != kSuccess && !not_found(s)) return failed("key removal", s);
  // The flush goes to the parent, because the removed key can no longer be flushed itself.
  s = api.flush_key((*parent)->get());
  if (s != kSuccess) return failed("removal flush", s);
  return {};
}

}  // namespace stepwell::windows::registry
