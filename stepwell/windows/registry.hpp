#pragma once
// Registry access of the helper: keys opened one component at a time in the
// player's hive (HKEY_USERS\<SID>) or the machine hive, never through a
// link key; bounded re-reads; strict value kinds.

#include "stepwell/windows/registry_scope.hpp"
#include "stepwell/windows/registry_api.hpp"

#include <expected>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace stepwell::windows::registry {

struct RegistryValue {
  std::string name;
  std::uint32_t kind = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const RegistryValue&) const = default;
};

// An open key; closes itself. Move-only, owned by the caller.
class Key {
 public:
  Key(RegistryApi& api, RegKey handle) : api_(&api), handle_(handle) {}
  ~Key() { reset(); }
  Key(Key&& o) noexcept : api_(o.api_), handle_(std::exchange(o.handle_, 0)) {}
  Key& operator=(Key&&) = delete;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  RegKey get() const { return handle_; }
  RegistryApi& api() const { return *api_; }
  void reset() {
    if (handle_ != 0) api_->close_key(handle_);
    handle_ = 0;
  }

 private:
  RegistryApi* api_;
  RegKey handle_;
};

template <class T>
using Result = std::expected<T, std::string>;

Result<std::optional<Key>> open_key(RegistryApi& api, RegistryScope scope, std::string_view sid,
                                    std::string_view path, bool write, bool create);
Result<std::optional<RegistryValue>> read_value(const Key& key, std::string_view name);
Result<void> validate_value(const RegistryValue& value);
Result<std::optional<std::string>> read_string(RegistryApi& api, RegistryScope scope, std::string_view sid,
                                               std::string_view path, std::string_view name);
Result<std::optional<std::uint32_t>> read_dword(const Key& key, std::string_view name);
Result<std::vector<RegistryValue>> enumerate_values(const Key& key);
Result<void> delete_key(RegistryApi& api, RegistryScope scope, std::string_view sid, std::string_view path);

}  // namespace stepwell::windows::registry
