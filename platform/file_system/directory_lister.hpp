#pragma once
// DirectoryLister: directory listings and the few other file-system facilities
// the install verifier needs (link reading, existence, rename), behind
// an interface so that tests can inject failures and orderings. The POSIX
// implementation (posix_directory_lister.cpp) is the real one.
//
// Implementations are shared between the scan's blocking jobs and must be
// thread-safe; listings are used by one thread at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/io_error.hpp"

namespace platform {

using runtime::IoError;

// Attribute bits of a listed entry.
inline constexpr std::uint32_t kAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
// Reparse tags with this bit are links to another name.
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;

// What the listing tells about an entry. Times are 100 ns ticks since 1601.
struct EntryMetadata {
  std::uint32_t attributes = 0;
  std::uint64_t creation_time = 0;
  std::uint64_t last_access_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t size = 0;
  std::uint32_t reparse_tag = 0;
  // The owner's executable bit, where the platform keeps one.
  std::optional<bool> executable;

  bool operator==(const EntryMetadata&) const = default;
};

struct ListedEntry {
  std::string name;  // never "." or ".."
  EntryMetadata metadata;
};

class DirectoryListing {
 public:
  virtual ~DirectoryListing() = default;
  // The next entry; none at the end.
  virtual std::expected<std::optional<ListedEntry>, IoError> next() = 0;
};

class DirectoryLister {
 public:
  virtual ~DirectoryLister() = default;
  virtual std::expected<std::unique_ptr<DirectoryListing>, IoError> open(const std::filesystem::path& directory) = 0;
  // Metadata of a path itself (links are not followed).
  virtual std::expected<EntryMetadata, IoError> metadata(const std::filesystem::path& path) = 0;
  virtual std::expected<std::string, IoError> read_link(const std::filesystem::path& path) = 0;
  // Whether something (a dangling link too) exists at the path.
  virtual std::expected<bool, IoError> exists(const std::filesystem::path& path) = 0;
  virtual std::expected<void, IoError> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Logical processors; 0 when unknown.
  virtual std::uint64_t processor_count() = 0;
};

// The POSIX lister (readdir and fstatat without following links).
std::shared_ptr<DirectoryLister> posix_directory_lister();

// A POSIX listing of names alone (readdir without a look-up per entry): each
// entry's metadata is left empty.
std::expected<std::unique_ptr<DirectoryListing>, IoError> posix_list_names(const std::filesystem::path& directory);

// 100 ns ticks between 1601-01-01 and 1970-01-01.
inline constexpr std::int64_t kUnixEpochFileTime = 116444736000000000;

}  // namespace platform
