#pragma once
// FileSystem: the file operations the patcher needs of the operating system,
// behind one interface (an Env in the LevelDB sense). Components take a
// FileSystem& and never call the OS themselves, so tests can hand them the
// fault-injecting implementation (fault_injecting_file_system.hpp) to see
// sharing violations, full disks and failing or short transfers.
//
// Implementations are thread-safe. A File may be used from several threads
// at once as long as their byte ranges do not overlap; it uses no current
// position. Every call returns its failure as an IoError value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/file_system/directory_lister.hpp"
#include "runtime/io_error.hpp"

namespace platform {

using runtime::IoError;
template <class T>
using IoResult = std::expected<T, IoError>;

struct EntryStatus;

// An open file; closed when destroyed.
class File {
 public:
  virtual ~File() = default;
  // One positional transfer of at most the given bytes; 0 read means end of file.
  virtual IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> dest) = 0;
  virtual IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> src) = 0;
  // Cuts or extends the file to exactly `len` bytes (an extension reads as
  // zeros and is allocated on disk where the file system supports that, so a
  // full disk fails here rather than in a later write).
  virtual IoResult<void> set_len(std::uint64_t len) = 0;
  virtual IoResult<std::uint64_t> len() = 0;
  virtual IoResult<void> sync() = 0;
  // The facilities below have defaults for files that lack them (test
  // doubles): no read from memory, and Unsupported for the rest.
  //
  // One positional read that takes only bytes already in memory and never
  // waits for the device: the count moved, 0 when the first bytes are not in
  // memory or the system cannot tell. It reports no errors: whatever it did
  // not read is left to read_at, which does.
  virtual std::size_t read_in_memory_at(std::uint64_t offset, std::span<std::uint8_t> dest) {
    (void)offset, (void)dest;
    return 0;
  }
  // Sets aside the blocks of [offset, offset + len) without changing the
  // file's length, so that later writes there need no block allocation. A
  // hint: Unsupported where the file system cannot.
  virtual IoResult<void> reserve(std::uint64_t offset, std::uint64_t len) {
    (void)offset, (void)len;
    return unsupported();
  }
  // Takes the file's exclusive lock without waiting: false when another open
  // file holds it. Held until this file is closed. The lock is advisory: it
  // keeps out only those who ask for it.
  virtual IoResult<bool> try_lock_exclusive() { return unsupported(); }
  // Metadata of the open file itself.
  virtual IoResult<EntryStatus> status();

 protected:
  static std::unexpected<IoError> unsupported() {
    return std::unexpected(IoError::custom(runtime::IoErrorKind::Unsupported, "not supported by this file"));
  }
};

enum class OpenMode : std::uint8_t {
  Read,          // existing file, read only
  ReadWrite,     // existing file
  CreateOrOpen,  // read and write, created when absent
  // Read and write, created new and readable by this user only;
  // AlreadyExists when the name is taken (by a link too).
  CreatePrivate,
  // Read only, never waiting to open (a pipe or a device with nobody on its
  // other end does not hold the caller up).
  ReadWithoutWaiting,
  // Read only, following a symbolic link at the last component.
  ReadFollowingLink,
  CreateNew,     // read and write, created; AlreadyExists when the name is taken (by a link too)
};

enum class EntryKind : std::uint8_t { File, Directory, Symlink, Other };

struct EntryStatus {
  EntryKind kind = EntryKind::Other;
  std::uint32_t mode = 0;  // permission bits
  std::uint64_t size = 0;
  // Last modification, nanoseconds since 1970-01-01 UTC (negative: earlier).
  std::int64_t modified_ns = 0;
  // Whether this process's user owns the entry.
  bool owned_by_me = false;
  // Where the entry lives: two names with equal ids are one entry.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // False when nobody may write the entry by its permission bits.
  bool read_only() const { return (mode & 0222) == 0; }
};

inline IoResult<EntryStatus> File::status() { return unsupported(); }

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opening never follows a symbolic link at the last component (but for
  // OpenMode::ReadFollowingLink).
  virtual IoResult<std::unique_ptr<File>> open(const std::filesystem::path& path, OpenMode mode) = 0;
  // Metadata of the entry itself; a symbolic link is not followed.
  virtual IoResult<EntryStatus> symlink_status(const std::filesystem::path& path) = 0;
  virtual IoResult<void> remove_file(const std::filesystem::path& path) = 0;
  virtual IoResult<void> remove_directory(const std::filesystem::path& path) = 0;
  // Whether this process may add or remove entries of `directory` (the
  // right a deletion inside it needs).
  virtual IoResult<bool> may_modify_directory(const std::filesystem::path& directory) = 0;
  // Whether this process may write the entry itself.
  virtual IoResult<bool> may_write(const std::filesystem::path& path) = 0;
  // One directory (the parent must exist); AlreadyExists when the name is taken.
  virtual IoResult<void> create_directory(const std::filesystem::path& path) = 0;
  // A symbolic link at `path` holding `target` verbatim.
  virtual IoResult<void> create_symlink(const std::string& target, const std::filesystem::path& path) = 0;
  // The target a symbolic link at `path` holds, verbatim; InvalidInput when
  // the entry is not a link.
  virtual IoResult<std::string> read_link(const std::filesystem::path& path) = 0;
  // Permission bits of the entry itself; refused for a symbolic link, so a
  // link's target is never changed.
  virtual IoResult<void> set_mode(const std::filesystem::path& path, std::uint32_t mode) = 0;
  // Last-modification time of the entry itself (a link is not followed);
  // the access time stays.
  virtual IoResult<void> set_modified_time(const std::filesystem::path& path, std::int64_t modified_ns) = 0;
  // The entries of a directory, "." and ".." left out. A directory that
  // cannot be opened fails here; an entry that cannot be read fails in the
  // listing's next(), so the two are told apart.
  virtual IoResult<std::unique_ptr<DirectoryListing>> list_directory(const std::filesystem::path& directory) = 0;
  // The same listing for callers that look only at names: the entries'
  // metadata need not be read (the POSIX form leaves it empty and so spares
  // a look-up per entry). Failures as in list_directory. By default it is
  // list_directory.
  virtual IoResult<std::unique_ptr<DirectoryListing>> list_names(const std::filesystem::path& directory) {
    return list_directory(directory);
  }
  // Renames `from` to `to`. Without `replace` an existing `to` stays and
  // the call fails with AlreadyExists.
  virtual IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) = 0;
};

// `path` and every missing folder above it; a folder that is already there
// is fine.
IoResult<void> create_directories(FileSystem& fs, const std::filesystem::path& path);

// The whole file at `path`; the file system's error as it is (NotFound
// included, for callers that treat an absent file as empty).
IoResult<std::string> read_whole_file(FileSystem& fs, const std::filesystem::path& path);

// Replaces the file at `path` with `bytes` in one step: the bytes go to a
// sibling, are flushed, and the sibling is renamed over `path`, so a reader
// (or a crash) sees the old content or the new one, never a mix. On failure
// `path` is as it was and the sibling is removed.
IoResult<void> replace_file(FileSystem& fs, const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The real file system through POSIX calls. Stateless; shared by everyone.
FileSystem& posix_file_system();

}  // namespace platform
