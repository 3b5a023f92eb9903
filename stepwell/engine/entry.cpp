/*
 * Turns one command line into one engine action and folds its outcome into an exit code and a
 * message. After parsing and a check of the context file's path, control splits: `context` gathers
 * the record and writes it, while the other actions read it back, so `context` must have run
 * before them with the same output path. Code 1 marks an error, 2 a commit that stands but needs a
 * word to the user, and 740 a need for elevation.
 */
#include "stepwell/engine/entry.hpp"

#include "stepwell/engine/arguments.hpp"
#include "stepwell/engine/context_file.hpp"
#include "stepwell/engine/gather.hpp"
#include "stepwell/engine/transaction.hpp"
#include "stepwell/engine/access.hpp"
#include "stepwell/windows/files.hpp"
#include "stepwell/windows/paths.hpp"
#include "stepwell/windows/process.hpp"

namespace stepwell {
namespace {

RunResult failure(std::string message) { return {1, std::move(message)}; }

// Empty on success, so `if (auto r = failed(...))` enters its body on an error alone. The success
// value is dropped; callers that need it test the expected themselves.
template <class T>
std::optional<RunResult> failed(const std::expected<T, std::string>& r) {
  if (r) return std::nullopt;
  return failure(r.error());
}

}  // namespace

RunResult run(windows::Platform& p, const std::vector<std::u16string>& command_line) {
  std::vector<std::u16string> rest;
  // An empty vector has no element to skip, and begin() + 1 would then be undefined.
  if (command_line.size() > 1) rest.assign(command_line.begin() + 1, command_line.end());
  auto args = parse_arguments(rest);
  if (!args) return failure(args.error());

  // Comes before the split because the path is written or read on either side; a link in it could
  // send that access elsewhere.
  if (auto r = failed(windows::reject_reparse_points(p.fs, args->output))) return *r;

  if (args->action == InstallerAction::context) {
    auto context = gather_installer_context(p, *args);
    if (!context) return failure(context.error());
    if (auto r = failed(write_context(p.fs, *context, args->output))) return *r;
    return {};
  }

  auto context = read_context(p.fs, args->output);
  if (!context) return failure(context.error());

  // These actions need just the context, so they finish before the directory is unwrapped below.
  switch (args->action) {
    case InstallerAction::validate_launch:
      if (auto r = failed(access::validate_launch(p, *context))) return *r;
      return {};
    case InstallerAction::prepare_verification:
      if (auto r = failed(access::prepare_verification(p, *context, *args->nonce))) return *r;
      return {};
    default: break;
  }

  auto directory = windows::validate_installation_path(*args->directory);
  if (!directory) return failure(directory.error());
  // Ties the action to the directory that `context` recorded: a differing one ends the run before
  // any process is stopped or file moved.
  if (!windows::paths_equal(*directory, context->directory))
    return failure("The installation directory differs from setup's context.");

  switch (args->action) {
    case InstallerAction::stop:
      if (auto r = failed(windows::process::stop_installed_processes(p.processes, p.fs, *directory))) return *r;
      return {};
    case InstallerAction::begin:
      if (auto r = failed(begin(p, *directory, *context))) return *r;
      return {};
    case InstallerAction::commit: {
      auto outcome = commit(p, *directory, *context);
      switch (outcome.kind) {
        case CommitOutcome::failed: return failure(outcome.message);
        // Kept apart from code 1 so that a caller does not take a commit that stands for one that
        // failed.
        case CommitOutcome::committed_not_cleaned: return {2, outcome.message};
        case CommitOutcome::done: return {};
      }
      return {};
    }
    case InstallerAction::rollback: {
      if (auto r = failed(access::check_recovery_account(p, context->sid))) return *r;
      auto has = has_recovery_journal(p, *directory, *context);
      if (!has) return failure(has.error());
      // No journal means nothing to restore, which counts as success. Testing this before
      // elevation avoids asking for rights that would not be used.
      if (!*has) return {};
      // Worked out afresh instead of taken from context->elevate.
      auto elevate = access::installation_requires_elevation(p, context->directory,
                                                              context->scope == RegistryScope::machine, true);
      if (!elevate) return failure(elevate.error());
      if (*elevate) return {740, "Administrator permission is required to restore this installation."};
      auto done = rollback(p, *directory, *context);
      if (!done) return failure(done.error());
      // A committed migration is finished, never undone: say so rather than
      // report a restore that did not happen.
      if (done->finished_commit) return {2, "The migration was already committed; nothing was restored."};
      return {};
    }
    default: break;
  }
  return failure("A supported installer action is required.");
}

}  // namespace stepwell
