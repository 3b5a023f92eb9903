#pragma once
// How things leave the disk during a repair: one path deleted under the
// retry policy, extra directories removed without recursion, and the order
// in which extra directories are tried (deepest first).
//
// Links are never followed: the existence test looks at the path itself, so
// a dangling link is removed like a file, and a path still present after a
// removal that reported success is an error, never a deletion.

#include <utility>  // before the asio headers, which use std::exchange
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/error/patcher_error.hpp"
#include "patcher/patch/repairer/retry_policy.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::repairer {

// Waits between attempts. Borrowed for the call; the default one sleeps on a
// timer of the calling coroutine's executor.
class RetrySleeper {
 public:
  RetrySleeper() = default;
  RetrySleeper(const RetrySleeper&) = delete;
  RetrySleeper& operator=(const RetrySleeper&) = delete;
  virtual ~RetrySleeper() = default;
  virtual boost::asio::awaitable<void> sleep(RetryDuration delay);
};

// Deletes a file, a link or an empty directory. A path that is already absent
// counts as deleted. The sleeps are not cut short by cancellation, which is
// checked before every attempt. The final failure is an Io error.
boost::asio::awaitable<PatcherResult<void>> delete_path_with_retry(platform::FileSystem& fs, const IoRetryPolicy& policy,
                                                                   std::filesystem::path path,
                                                                   runtime::CancellationToken token,
                                                                   RetrySleeper& sleeper);

enum class DirectoryRemoval { Removed, Absent, NotEmpty, Failed };
struct DirectoryRemovalResult {
  DirectoryRemoval outcome = DirectoryRemoval::Removed;
  std::string error;  // for Failed
};
// One non-recursive removal of a directory, no retry. A link is left alone
// (Failed): the repair removes directories it scanned, never a link's target.
DirectoryRemovalResult remove_extra_directory(platform::FileSystem& fs, const std::filesystem::path& path);

// Non-empty components after "\" is read as "/".
std::size_t path_depth(std::string_view path);
// Deeper first; equal depth: greater text (byte-wise) first. Stable.
void sort_paths_for_deletion(std::vector<std::string>& paths);

}  // namespace patcher::patch::repairer
