#pragma once
// The repairer's errors (PatchRepairerError), with their fixed display
// texts; carried by PatcherError::PatchRepairer. PurgeFailed and
// RebuildFailed hold the PatcherError that made them fail. Compiled into the
// error library (orv_patcher_error) with the other component errors.

#include <string>
#include <variant>

#include "patcher/patch/error/box.hpp"

namespace patcher::patch {

class PatcherError;

namespace repairer_error {
struct DatabaseNull {};
struct ManifestNull {};
struct PurgeFailed { Box<PatcherError> source; };
struct RebuildFailed { Box<PatcherError> source; };
struct RechunkFiles {};
struct DeleteFiles {};
struct CommitTransaction {};
}  // namespace repairer_error

struct PatchRepairerError {
  using Value = std::variant<repairer_error::DatabaseNull, repairer_error::ManifestNull, repairer_error::PurgeFailed,
                             repairer_error::RebuildFailed, repairer_error::RechunkFiles, repairer_error::DeleteFiles,
                             repairer_error::CommitTransaction>;
  Value value;

  std::string to_string() const;
  std::string debug_string() const;
  // The inner PatcherError of PurgeFailed and RebuildFailed.
  const PatcherError* source() const;
};

}  // namespace patcher::patch
