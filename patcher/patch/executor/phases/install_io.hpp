#pragma once
// File-system steps of the phases: every call runs on the blocking pool under
// the execution's token (a cancelled token waits for a running call, then
// reports Cancelled), and every path is checked to stay inside the install
// root without passing through a symbolic link below it. The last component
// is never followed either: opening uses no-follow, removal unlinks the
// entry itself, and mode and time changes act on the entry, not a target.

#include <utility>  // before the asio headers, which use std::exchange
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "patcher/patch/executor/phases/phase_context.hpp"
#include "runtime/run_blocking.hpp"

namespace patcher::patch::executor::phases {

// Runs `fn()` (an IoResult<T>) on the blocking pool under `token`: an I/O
// failure is Io, a cancelled token Cancelled, a failed task InvalidState
// "{task} task failed: {}".
template <class F>
auto blocking_io_under(const PhaseContext& context, runtime::CancellationToken token, std::string_view task, F fn)
    -> boost::asio::awaitable<PatcherResult<typename std::invoke_result_t<F&>::value_type>> {
  using T = typename std::invoke_result_t<F&>::value_type;
  auto outcome = co_await runtime::run_blocking(*context.blocking, std::move(token),
                                                [fn = std::move(fn)](const runtime::CancellationToken&) mutable {
                                                  return fn();
                                                });
  if (!outcome) {
    if (outcome.error().kind == runtime::BlockingErrorKind::Cancelled) {
      co_return std::unexpected(PatcherError::cancelled());
    }
    co_return std::unexpected(PatcherError::invalid_state(
        fmt::format("{} task failed: {}", task, outcome.error().join_failure->description)));
  }
  if (!*outcome) co_return std::unexpected(PatcherError::io(std::move(outcome->error())));
  if constexpr (std::is_void_v<T>) {
    co_return PatcherResult<void>{};
  } else {
    co_return std::move(**outcome);
  }
}

// Under the execution's token.
template <class F>
auto blocking_io(const PhaseContext& context, std::string_view task, F fn) {
  return blocking_io_under(context, context.token, task, std::move(fn));
}

// Once started, the call's result is never discarded for a cancellation: for
// a step whose effect cannot be taken back (a deletion), so that the caller
// goes on to record it. The caller checks the execution's token before.
template <class F>
auto completing_io(const PhaseContext& context, std::string_view task, F fn) {
  return blocking_io_under(context, runtime::CancellationToken{}, task, std::move(fn));
}

// The full path of an install-relative path. Refused (PathConflict) when it
// leaves the root or a directory on the way below the root is a symbolic
// link (or not a directory); missing directories are fine. With
// `directories_found`, tells whether every directory on the way was there
// (at least one: the root itself is not looked at).
platform::IoResult<std::filesystem::path> resolve_beneath(platform::FileSystem& fs, const std::filesystem::path& root,
                                                          std::string_view relative, bool* directories_found = nullptr);
PatcherResult<std::filesystem::path> full_path(const PhaseContext& context, std::string_view relative);

// Creates the root and then each missing directory of `relative_dir` below
// it; a link or a non-directory on the way is refused.
platform::IoResult<void> create_directories_beneath(platform::FileSystem& fs, const std::filesystem::path& root,
                                                    std::string_view relative_dir);

// Clears the read-only state of a regular file (the owner may write it
// again); a link, a directory and a missing entry are left alone.
platform::IoResult<void> make_writable(platform::FileSystem& fs, const std::filesystem::path& path);

// An Io failure through the access-denied diagnostics; other errors unchanged.
PatcherError access_diagnostics(const PhaseContext& context, WindowsFileAccessOperation operation,
                                const std::filesystem::path& path, PatcherError error);

// Windows file time (100 ns ticks since 1601) of a manifest timestamp
// (nanoseconds since 1970), and of a file-system time.
inline constexpr std::int64_t kFileTimeOf1970 = 116444736000000000;
inline std::int64_t file_time_of_manifest(std::uint64_t ns) { return std::int64_t(ns / 100) + kFileTimeOf1970; }

// The parent of an install-relative path ("" at the top).
std::string_view parent_of(std::string_view relative);

}  // namespace patcher::patch::executor::phases
