#pragma once
// The recovery journal of a migration: its record, the exact bytes the
// writer produces, the strict reader, and the checks every journal passes
// before it is used or written.
#include "stepwell/engine/context_file.hpp"
#include "stepwell/windows/registry_scope.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace stepwell {

enum class JournalStage { backing_up, prepared, committed, rolled_back };

// One saved registry value; `data` holds the raw bytes exactly as stored.
struct RegistryValue {
  std::string name;
  std::uint32_t kind = 0;
  std::string data;
  bool operator==(const RegistryValue&) const = default;
};

// One saved registry key below the scope's root.
struct RegistrySnapshot {
  std::string key;
  bool exists = false;
  std::vector<RegistryValue> values;
  bool operator==(const RegistrySnapshot&) const = default;
};

struct Journal {
  std::uint32_t version = 3;
  std::string directory;
  JournalStage stage = JournalStage::backing_up;
  RegistryScope scope = RegistryScope::user;
  std::string sid;
  std::vector<std::string> binaries;
  std::vector<RegistrySnapshot> registration;
  bool operator==(const Journal&) const = default;
};

// The installation directory an action works on, with the installer context
// it was checked against. Plain values, copied freely.
struct Installation {
  std::string directory;
  InstallerContext context;
};

inline constexpr std::size_t kJournalLimit = 8'388'608;
inline constexpr std::string_view kRecoveryDirectory = ".orvalinde-migration";
inline constexpr std::array<std::string_view, 3> kOwnedBinaries = {"Orvalinde Launcher.exe", "Duskline.exe",
                                                                   "uninstall.exe"};
inline constexpr std::string_view kJournalFile = "journal.json";
inline constexpr std::string_view kJournalNew = "journal.new";
inline constexpr std::string_view kRestoreNew = "restore.new";
inline constexpr std::array<std::string_view, 2> kRegistrationKeys = {
    "Software\\Orvalinde\\Orvalinde Launcher",
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvalinde Launcher"};

inline constexpr std::string_view kInvalidJournal =
    "The migration recovery journal is invalid. Existing files were retained.";

std::string_view stage_name(JournalStage stage);

// The compact written form; fails when a text is not valid UTF-8 or the
// result exceeds the journal limit.
std::expected<std::string, std::string> encode_journal(const Journal& journal);
// The accepted form; every refusal gives the invalid-journal message.
std::expected<Journal, std::string> decode_journal(std::string_view bytes);

bool is_canonical_account_sid(std::string_view text);
std::expected<void, std::string> validate_registration_snapshot(const std::vector<RegistrySnapshot>& snapshots);
std::expected<void, std::string> validate_journal(const Installation& installation, const Journal& journal);

}  // namespace stepwell
