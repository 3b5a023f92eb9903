/*
 * Removes paths from disk and puts them in an order fit for removal. delete_path_with_retry
 * repeats remove_once, sleeping between attempts for as long as the policy yields delays.
 * remove_extra_directory makes a single attempt and reports an outcome, so a directory that still
 * has entries is an ordinary answer there and not an error.
 */
#include "patcher/patch/repairer/path_deletion.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/io_error.hpp"

namespace patcher::patch::repairer {
namespace {

// Unknown means the status call failed for some reason other than a missing path. It is kept apart
// from Absent so that a permission error, for example, is not taken for a finished deletion.
enum class Presence { Absent, File, Directory, Unknown };

Presence presence(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto status = fs.symlink_status(path);
  if (status) return status->kind == platform::EntryKind::Directory ? Presence::Directory : Presence::File;
  const int err = status.error().raw_os_error;
  // ENOTDIR means a parent component is not a directory, so nothing can exist at the path.
  return err == ENOENT || err == ENOTDIR ? Presence::Absent : Presence::Unknown;
}

// One attempt; success means the path is gone.
std::expected<void, runtime::IoError> remove_once(platform::FileSystem& fs, const std::filesystem::path& path) {
  if (auto removed = fs.remove_file(path); !removed) {
    const int err = removed.error().raw_os_error;
    // ENOENT skips to the final check: the path vanished before the unlink, which is the wanted
    // state.
    if (err != ENOENT) {
      // unlink() reports a directory as EISDIR on Linux, EPERM elsewhere.
      if ((err == EISDIR || err == EPERM) && presence(fs, path) == Presence::Directory) {
        // The directory check has to come first, because EPERM can also be a plain refusal to
        // unlink a file.
        auto rmdir = fs.remove_directory(path);
        if (!rmdir && rmdir.error().raw_os_error != ENOENT) return std::unexpected(std::move(rmdir.error()));
      } else {
        return std::unexpected(std::move(removed.error()));
      }
    }
  }
  // Unknown counts as a failure too, so the caller tries again.
  if (presence(fs, path) != Presence::Absent) {
    return std::unexpected(runtime::IoError::custom(runtime::IoErrorKind::Other,
                                                    fmt::format("{} is still present after its removal", path.string())));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<void> RetrySleeper::sleep(RetryDuration delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
  // Takes the timer's error code, which would otherwise be thrown; an aborted wait just ends the
  // sleep early.
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

boost::asio::awaitable<PatcherResult<void>> delete_path_with_retry(platform::FileSystem& fs, const IoRetryPolicy& policy,
                                                                   std::filesystem::path path,
                                                                   runtime::CancellationToken token,
                                                                   RetrySleeper& sleeper) {
  // Comes before the token check, so an absent path succeeds even after cancellation.
  if (presence(fs, path) == Presence::Absent) co_return PatcherResult<void>{};
  RetryDelays delays(policy);
  for (;;) {
    if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    auto attempt = remove_once(fs, path);
    if (attempt) co_return PatcherResult<void>{};
    // If next() yields two delays there are at most three attempts, and the error of the last one
    // is returned.
    auto delay = delays.next();
    if (!delay) co_return std::unexpected(PatcherError::io(std::move(attempt.error())));
    co_await sleeper.sleep(*delay);
  }
}

DirectoryRemovalResult remove_extra_directory(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto status = fs.symlink_status(path);
  if (!status) {
    if (status.error().raw_os_error == ENOENT) return {DirectoryRemoval::Absent, {}};
    return {DirectoryRemoval::Failed, status.error().to_string()};
  }
  if (status->kind != platform::EntryKind::Directory) return {DirectoryRemoval::Failed, "Not a directory"};
  auto removed = fs.remove_directory(path);
  if (removed) return {DirectoryRemoval::Removed, {}};
  const int err = removed.error().raw_os_error;
  if (err == ENOENT) return {DirectoryRemoval::Absent, {}};
  // POSIX allows either code for a directory that is not empty.
  if (err == ENOTEMPTY || err == EEXIST) return {DirectoryRemoval::NotEmpty, {}};
  return {DirectoryRemoval::Failed, removed.error().to_string()};
}

// Counts the starts of parts, so leading, doubled and trailing separators add nothing: "/a//b/"
// has depth 2.
std::size_t path_depth(std::string_view path) {
  std::size_t depth = 0;
  bool in_part = false;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      in_part = false;
    } else if (!in_part) {
      in_part = true;
      ++depth;
    }
  }
  return depth;
}

void sort_paths_for_deletion(std::vector<std::string>& paths) {
  if (paths.size() < 2) return;
  // Children must go before their parents, since removal is not recursive: "a", "a/b", "a/c"
  // becomes "a/c", "a/b", "a".
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    const auto da = path_depth(a);
    const auto db = path_depth(b);
    if (da != db) return da > db;
    return a > b;  // std::string compares bytes as unsigned chars
  });
}

}  // namespace patcher::patch::repairer
