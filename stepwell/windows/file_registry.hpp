#pragma once
// RegistryApi over files: one JSON document per hive (`HKLM.json`,
// `HKU.json`) in a folder. Key names compare case-insensitively and keep
// their case, values keep their order, a key holding a REG_LINK value
// "SymbolicLinkValue" is a link key, changes under HKLM need elevation, and
// every change rewrites its hive atomically and durably. The hive is read
// again at each call, so other processes (and tests) may change it between
// calls.
//
// Hive document: {"keys": [{"name": "Software", "values": [{"name": "",
// "type": 1, "data": "<hex>"}], "keys": [...]}]}

#include "stepwell/windows/crash_point.hpp"
#include "stepwell/windows/registry_api.hpp"
#include "stepwell/windows/status.hpp"

#include <filesystem>
#include <map>
#include <optional>

namespace stepwell::windows {

// Ways to make the store misbehave as a concurrent writer would.
struct RegistryFaults {
  // The Nth call (counting from 1, every call but close) fails with `status`.
  std::uint32_t fail_call = 0;
  Status fail_status = kCantRead;
  // A value of this name grows by one byte after each size-only query, for
  // `grow_times` queries.
  std::optional<std::string> grow_value;
  int grow_times = 0;
  // A key of this name is created by "someone else" right before a create.
  std::optional<std::string> appear_on_create;
  // A value of this name is deleted right after enumeration returns it.
  std::optional<std::string> vanish_on_enum;
};

// Owns its open handles; handles are not shared between objects.
class FileRegistry final : public RegistryApi {
 public:
  // `crash` (test tooling, may be null) numbers the changing calls together
  // with the file system's; it must outlive the store.
  FileRegistry(std::filesystem::path folder, bool elevated, RegistryFaults faults = {}, CrashPoint* crash = nullptr);

  Status open_key(RegKey parent, std::string_view name, std::uint32_t options, std::uint32_t access,
                  RegKey& out) override;
  Status create_key(RegKey parent, std::string_view name, std::uint32_t access, RegKey& out,
                    std::uint32_t& disposition) override;
  Status query_value(RegKey key, std::string_view name, std::uint32_t& type, std::vector<std::uint8_t>* data,
                     std::uint32_t& size) override;
  Status query_subkey_count(RegKey key, std::uint32_t& subkeys) override;
  Status enum_value(RegKey key, std::uint32_t index, std::string& name) override;
  Status set_value(RegKey key, std::string_view name, std::uint32_t type,
                   const std::vector<std::uint8_t>& data) override;
  Status delete_value(RegKey key, std::string_view name) override;
  Status delete_key(RegKey parent, std::string_view name, std::uint32_t access) override;
  Status flush_key(RegKey key) override;
  void close_key(RegKey key) override;

  std::uint32_t calls() const { return calls_; }

 private:
  struct Handle {
    bool machine;
    std::vector<std::string> path;  // names as stored
    bool write;
  };
  bool fault();
  void changing();
  std::optional<Handle> handle_of(RegKey key) const;
  std::filesystem::path hive_file(bool machine) const;

  std::filesystem::path folder_;
  bool elevated_;
  RegistryFaults faults_;
  CrashPoint* crash_;
  std::map<RegKey, Handle> handles_;
  RegKey next_ = 1;
  std::uint32_t calls_ = 0;
};

// Reads and writes a whole hive document (used by the store and `regstore`).
std::optional<std::string> read_hive_text(const std::filesystem::path& file);
bool write_hive_text(const std::filesystem::path& file, const std::string& text);

}  // namespace stepwell::windows
