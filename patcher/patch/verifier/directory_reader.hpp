#pragma once
// The parallel directory reader: lists a batch of directories on a few
// blocking workers and returns the entries grouped by request, in request
// order, whatever order the workers finish in. Also the directory-scan error
// the verifier attaches to failed directory operations.

#include <utility>  // before the asio headers, which use std::exchange
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/error/patcher_error.hpp"
#include "platform/file_system/directory_lister.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::verifier {

struct DirectoryRequest {
  std::filesystem::path absolute_path;
  std::string relative_path;  // "/" separators; empty for the install root
  bool with_metadata = true;
  // Whether entries that are neither directories nor links get their
  // absolute path: a scan that does not correct path case never uses it, and
  // building one per file is a large part of listing a big tree.
  bool file_paths = true;
  // Whether those entries keep their relative path as text: a scan that
  // neither corrects path case nor matches exclusion patterns needs only the
  // path's id, name and parent below, which the workers work out either way.
  bool file_relative_paths = true;
};

struct DirectoryEntry {
  std::optional<platform::EntryMetadata> metadata;  // present exactly when requested
  std::filesystem::path absolute_path;  // empty for a file the request asked none for
  std::string relative_path;            // empty for a file the request asked none for
  // Read from the relative path as the scan records it ("/" and "\" both
  // separate): its last part, its stored path id, and its parent's (0 and
  // no parent at the top level). Worked out on the reading workers, so that
  // the scan's one thread does not hash every path.
  std::string name;
  std::int64_t path_id = 0;
  std::int64_t parent_id = 0;
  bool has_parent = false;
  std::uint32_t request = 0;  // the index of the entry's request in the call
  bool is_dir = false;
  bool is_symlink = false;
};

// What a listed entry is: a link (a reparse point whose tag is a name
// surrogate), or a directory that is not one.
bool is_link_entry(const platform::EntryMetadata& m);
bool is_directory_entry(const platform::EntryMetadata& m);

// A listed entry's absolute path: the directory's path, "/" unless it ends
// with one, and the name.
std::filesystem::path entry_path(const std::filesystem::path& directory, std::string_view name);

// "{message} {path}" around the I/O error, inside "Error listing contents of
// install path".
PatcherError directory_scan_error(IoError error, const std::filesystem::path& path, std::string_view message);

// The number of workers of one batch: the processor count when it is 1 to 7,
// otherwise (8 or more, or unknown) 8.
std::uint64_t worker_limit(std::uint64_t processor_count);

struct RequestOutcome {
  std::uint64_t request_id = 0;
  PatcherResult<std::uint64_t> result;  // entries appended for the request
};

struct ShardListing {
  std::vector<DirectoryEntry> entries;
  std::vector<RequestOutcome> outcomes;
};

// Appends the entries of one request, made from its listed entries in their
// order as a worker makes them; `index` is the request's index in its call.
void append_entries(const DirectoryRequest& request, std::uint32_t index, std::vector<platform::ListedEntry> listed,
                    std::vector<DirectoryEntry>& out);

// Lists the shard's requests one after the other (the body of one worker).
// Stops at the first failing request; later requests get no outcome.
ShardListing list_directory_shard(platform::DirectoryLister& lister,
                                  std::vector<std::pair<std::uint64_t, DirectoryRequest>> items,
                                  const runtime::CancellationToken& token);

// Borrowing the pool and the lister for the call; both must outlive it (a
// worker that outlives an abandoned call keeps the lister alive itself).
boost::asio::awaitable<PatcherResult<std::vector<DirectoryEntry>>> read_directories(
    runtime::BlockingPool& pool, std::shared_ptr<platform::DirectoryLister> lister, std::vector<DirectoryRequest> requests,
    runtime::CancellationToken token);

}  // namespace patcher::patch::verifier
