#pragma once
// The patch operations' errors (PatchUpdaterError) and the kinds of a
// failed verification or update, with their fixed display texts; carried by
// PatcherError::PatchUpdater. Compiled into the error library
// (orv_patcher_error) with the other component errors, so the layers below
// the operations (the executor's hasher) can raise them too.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace patcher::patch {

enum class VerifyFailureKind : std::uint8_t {
  GenericIo = 0,
  FilesystemState = 1,
  PermissionDenied = 2,
  MissingPath = 3,
  RepairRequired = 4,
  ResourceBusy = 5,
};
std::string_view verify_failure_kind_name(VerifyFailureKind kind);
// GenericIo, MissingPath and RepairRequired may be cured by a full repair.
bool is_repairable(VerifyFailureKind kind);

namespace updater_error {
struct DatabaseNull {};
struct ManifestNull {};
struct VerifyFailed { VerifyFailureKind kind; std::string message; };
struct UpdateFailed { VerifyFailureKind kind; std::string message; };
}  // namespace updater_error

struct PatchUpdaterError {
  using Value = std::variant<updater_error::DatabaseNull, updater_error::ManifestNull, updater_error::VerifyFailed,
                             updater_error::UpdateFailed>;
  Value value;

  std::string to_string() const;
  std::string debug_string() const;
};

}  // namespace patcher::patch
