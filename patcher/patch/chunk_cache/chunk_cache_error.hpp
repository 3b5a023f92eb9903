#pragma once
// The chunk cache's errors (PatchChunkCacheError), with their fixed display
// texts; carried by PatcherError::ChunkCache. Compiled into the error
// library (orv_patcher_error) with the other component errors.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "runtime/io_error.hpp"

namespace patcher::patch {

using runtime::IoError;

namespace cache_error {
struct CreateCacheDirectory { std::filesystem::path path; IoError source; };
struct CreateCacheFile { std::filesystem::path path; IoError source; };
struct StorageRead { std::uint64_t offset; std::uint64_t len; IoError source; };
struct StorageWrite { std::uint64_t offset; std::uint64_t len; IoError source; };
struct StorageFlush { IoError source; };
struct TaskCancelled { std::string context; };
struct EntryMissing { std::uint64_t chunk_id; };
struct EntryTooLarge { std::uint64_t requested; std::uint64_t max; };
struct CacheFull { std::uint64_t requested; std::uint64_t available; };
}  // namespace cache_error

struct PatchChunkCacheError {
  using Value = std::variant<cache_error::CreateCacheDirectory, cache_error::CreateCacheFile, cache_error::StorageRead,
                             cache_error::StorageWrite, cache_error::StorageFlush, cache_error::TaskCancelled,
                             cache_error::EntryMissing, cache_error::EntryTooLarge, cache_error::CacheFull>;
  Value value;

  std::string to_string() const;
  std::string debug_string() const;
  std::optional<std::string> cause() const;
};

}  // namespace patcher::patch
