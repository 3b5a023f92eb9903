#pragma once
// CacheFile: the chunk cache's temporary file, open for reading and writing.
// It is created exclusively under a fresh random name in a given directory
// and deleted when the object ends, so whoever holds the last reference
// (the storage, or a blocking job still working on it) decides when the
// file goes. Not copyable; share it through std::shared_ptr.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system/file_system.hpp"
#include "runtime/io_error.hpp"

namespace patcher::patch::chunk_cache {

inline constexpr std::string_view kCacheFilePrefix = "patcher-chunk-cache";
inline constexpr std::size_t kCacheFileSuffixLength = 6;

// Source of the random name suffixes; each call gives a fresh number.
using NameRandom = std::function<std::uint32_t()>;

// kCacheFilePrefix followed by kCacheFileSuffixLength characters of
// A-Z, a-z, 0-9 drawn from `random`.
std::string random_cache_file_name(const NameRandom& random);

// Removes the cache files in `directory` that a run killed before it could
// delete its own left behind, through `fs`. A file goes only when it is provably one of
// ours and unused: named kCacheFilePrefix plus kCacheFileSuffixLength
// characters of the name alphabet, a regular file (not a link) owned by
// this user with exactly the mode cache files are created with, and not
// locked: every live cache file holds an exclusive lock on its descriptor
// for as long as it exists, and the sweep deletes a file only while it holds
// that lock itself. Returns the names removed; failures leave files alone.
std::vector<std::string> remove_stale_cache_files(platform::FileSystem& fs, const std::filesystem::path& directory);

class CacheFile {
 public:
  // Creates a new file in `directory` (which must exist) through `fs`, which
  // must outlive the file, trying other names when one is taken, and locks
  // it for its lifetime (see above). A relative directory is resolved
  // against the current directory now, so that a later change of directory
  // cannot make the deletion miss (or hit another) file.
  static std::expected<std::shared_ptr<CacheFile>, runtime::IoError> create_in(platform::FileSystem& fs,
                                                                               const std::filesystem::path& directory);
  static std::expected<std::shared_ptr<CacheFile>, runtime::IoError> create_in(platform::FileSystem& fs,
                                                                               const std::filesystem::path& directory,
                                                                               const NameRandom& random);

  CacheFile(platform::FileSystem& fs, std::unique_ptr<platform::File> file, std::filesystem::path path)
      : fs_(fs), file_(std::move(file)), path_(std::move(path)) {}
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  platform::File& file() const { return *file_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  platform::FileSystem& fs_;
  std::unique_ptr<platform::File> file_;
  std::filesystem::path path_;
};

}  // namespace patcher::patch::chunk_cache
