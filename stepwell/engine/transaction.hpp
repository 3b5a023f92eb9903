#pragma once
// The migration transaction: begin saves what the migration will change,
// commit makes it final and removes the previous generation's files, rollback
// puts the saved state back. The journal's stage is the only state between
// runs, so every action can follow any interrupted one.
#include "stepwell/engine/journal.hpp"
#include "stepwell/windows/platform.hpp"

#include <expected>
#include <string>

namespace stepwell {

struct CommitOutcome {
  enum Kind { failed, committed_not_cleaned, done } kind = done;
  std::string message;
};

std::expected<Installation, std::string> check_migration_context(windows::Platform& p, std::string_view directory,
                                                                 const InstallerContext& context);
std::expected<bool, std::string> has_recovery_journal(windows::Platform& p, std::string_view directory,
                                                      const InstallerContext& context);
std::expected<void, std::string> remove_legacy_files(windows::Platform& p, const Installation& installation,
                                                     const Journal& journal);
// What ending an earlier transaction did: `finished_commit` when it found a
// committed migration and completed its clean-up instead of restoring.
struct RestoreResult {
  bool finished_commit = false;
};
std::expected<RestoreResult, std::string> restore_from_journal(windows::Platform& p, const Installation& installation,
                                                               const Journal& journal, bool processes_stopped);
std::expected<void, std::string> begin(windows::Platform& p, std::string_view directory, const InstallerContext& context);
CommitOutcome commit(windows::Platform& p, std::string_view directory, const InstallerContext& context);
std::expected<RestoreResult, std::string> rollback(windows::Platform& p, std::string_view directory,
                                                   const InstallerContext& context);

}  // namespace stepwell
