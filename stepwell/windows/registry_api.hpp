#pragma once
// The registry calls the helper makes, in Win32 terms: handles, status codes
// (0 is success), value types and the open-link option. One object of the
// platform bundle implements them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stepwell::windows {

using RegKey = std::uint64_t;
inline constexpr RegKey kHkeyLocalMachine = 0x80000002u;
inline constexpr RegKey kHkeyUsers = 0x80000003u;

enum : std::uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegDwordBigEndian = 5,
  kRegLink = 6,
  kRegMultiSz = 7,
  kRegQword = 11,
};

enum : std::uint32_t {
  kRegOptionOpenLink = 0x8,
  kKeyRead = 0x20019,
  kKeyWrite = 0x20006,
  kKeyWow64_64Key = 0x100,
  kRegCreatedNewKey = 1,
  kRegOpenedExistingKey = 2,
};

using Status = std::uint32_t;

class RegistryApi {
 public:
  RegistryApi() = default;
  virtual ~RegistryApi() = default;
  RegistryApi(const RegistryApi&) = delete;
  RegistryApi& operator=(const RegistryApi&) = delete;

  // RegOpenKeyExW of one component below `parent`.
  virtual Status open_key(RegKey parent, std::string_view name, std::uint32_t options, std::uint32_t access,
                          RegKey& out) = 0;
  // RegCreateKeyExW of one component; `disposition` tells new or existing.
  virtual Status create_key(RegKey parent, std::string_view name, std::uint32_t access, RegKey& out,
                            std::uint32_t& disposition) = 0;
  // RegQueryValueExW. With `data` null only the type and size are asked
  // for; otherwise `size` is the buffer's size on entry, and a larger value
  // gives kMoreData with its size.
  virtual Status query_value(RegKey key, std::string_view name, std::uint32_t& type, std::vector<std::uint8_t>* data,
                             std::uint32_t& size) = 0;
  // RegQueryInfoKeyW, the number of subkeys.
  virtual Status query_subkey_count(RegKey key, std::uint32_t& subkeys) = 0;
  // RegEnumValueW: the name of the value at `index`.
  virtual Status enum_value(RegKey key, std::uint32_t index, std::string& name) = 0;
  virtual Status set_value(RegKey key, std::string_view name, std::uint32_t type,
                           const std::vector<std::uint8_t>& data) = 0;
  virtual Status delete_value(RegKey key, std::string_view name) = 0;
  // RegDeleteKeyExW of a leaf without subkeys.
  virtual Status delete_key(RegKey parent, std::string_view name, std::uint32_t access) = 0;
  virtual Status flush_key(RegKey key) = 0;
  virtual void close_key(RegKey key) = 0;
};

}  // namespace stepwell::windows
