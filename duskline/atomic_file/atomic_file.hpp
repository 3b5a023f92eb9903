#pragma once
// The one way the agent replaces its state files (install markers, the
// installs file, background records): the contents go to a new temporary
// file beside the target (".tmp" and six letters or digits, used only when
// the name is free), are flushed to disk, and the temporary file is renamed
// over the target. A reader sees the old file or the whole new one; on any
// failure the target is untouched and the temporary file is gone.
//
// A name that is taken is tried again with another one, up to 65,536 times;
// any other failure to create ends the write. The error chain names the step
// ("creating {dir}", "creating temp file for {target}", "writing temp file
// for {target}", "syncing temp file for {target}", "persisting temp file for
// {target}") over the file system's error, which names the temporary file
// (or, for too many collisions, the folder) as ` at path "..."`.
//
// Nothing is logged; no lock is taken: of two concurrent writes of one
// target, each replacement is whole and the later one wins.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/blocking_pool.hpp"

namespace duskline::atomic_file {

inline constexpr std::size_t kMaxTempAttempts = 65536;

// The temporary file names, one per attempt (counted from 0).
class TempNames {
 public:
  virtual ~TempNames() = default;
  virtual std::string name(std::size_t attempt) = 0;
};

// ".tmp" and six characters drawn uniformly from A-Z, a-z and 0-9 by a fast
// generator of the calling thread, reseeded once from the operating system's
// random source before the fourth attempt. Shared by everyone; thread-safe.
TempNames& random_temp_names();

// Runs on the calling thread (a blocking-pool thread).
errors::AgentResult<void> write_blocking(platform::FileSystem& fs, const std::filesystem::path& target,
                                         std::span<const std::uint8_t> contents, TempNames& names = random_temp_names());

// write_blocking as one task of `pool`. A task that cannot be joined fails
// with "joining atomic file write task". The write is not cancellable: once
// asked for, it runs to its end (it is small), so its outcome is always known.
boost::asio::awaitable<errors::AgentResult<void>> write(runtime::BlockingPool& pool, platform::FileSystem& fs,
                                                        std::filesystem::path target, std::string contents);

}  // namespace duskline::atomic_file
