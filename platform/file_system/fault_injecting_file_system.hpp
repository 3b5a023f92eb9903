#pragma once
// FaultInjectingFileSystem: a FileSystem over another one that fails or
// shortens chosen calls, for tests of the code above it. A fault names an
// operation and a path fragment (empty: every path) and either fails the call
// with an errno value or limits each transfer to a number of bytes (0 makes
// a read or write report no progress). Faults fire a given number of times
// (or always) in the order they were added; calls without a fault go to the
// wrapped file system. A read from memory never fails; it reads nothing
// while a Read fault for its file is left (without using it up), so the
// fault meets the read that follows. An open file's status meets Status
// faults.
//
// Thread-safe. The wrapped file system must outlive this one, and files
// opened through it keep a reference to this one's shared state.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system/file_system.hpp"

namespace platform {

enum class FaultOp : std::uint8_t {
  Open, Status, RemoveFile, RemoveDirectory, MayModify, Read, Write, SetLen, Sync,
  CreateDirectory, CreateSymlink, ReadLink, SetMode, SetTime,
  List,       // opening a directory listing
  ListEntry,  // reading the next entry of a listing
  Rename,     // matched against the source path
  Reserve,    // setting aside a file's blocks
  Lock,       // taking a file's lock
};

struct Fault {
  FaultOp op = FaultOp::Open;
  std::string path_contains;             // empty: any path
  std::optional<int> error;              // errno to fail with
  std::optional<std::size_t> max_bytes;  // transfer limit (Read, Write)
  int times = -1;                        // -1: every time

  static Fault fail(FaultOp op, std::string path_contains, int err, int times = -1) {
    return Fault{op, std::move(path_contains), err, std::nullopt, times};
  }
  static Fault limit(FaultOp op, std::string path_contains, std::size_t max_bytes, int times = -1) {
    return Fault{op, std::move(path_contains), std::nullopt, max_bytes, times};
  }
};

class FaultInjectingFileSystem final : public FileSystem {
 public:
  explicit FaultInjectingFileSystem(FileSystem& base);
  FaultInjectingFileSystem(const FaultInjectingFileSystem&) = delete;
  FaultInjectingFileSystem& operator=(const FaultInjectingFileSystem&) = delete;

  void add(Fault fault);
  void clear();
  // Calls that met a fault so far.
  std::size_t fired() const;

  IoResult<std::unique_ptr<File>> open(const std::filesystem::path& path, OpenMode mode) override;
  IoResult<EntryStatus> symlink_status(const std::filesystem::path& path) override;
  IoResult<void> remove_file(const std::filesystem::path& path) override;
  IoResult<void> remove_directory(const std::filesystem::path& path) override;
  IoResult<bool> may_modify_directory(const std::filesystem::path& directory) override;
  IoResult<bool> may_write(const std::filesystem::path& path) override;  // faults of MayModify
  IoResult<void> create_directory(const std::filesystem::path& path) override;
  IoResult<void> create_symlink(const std::string& target, const std::filesystem::path& path) override;
  IoResult<std::string> read_link(const std::filesystem::path& path) override;
  IoResult<void> set_mode(const std::filesystem::path& path, std::uint32_t mode) override;
  IoResult<void> set_modified_time(const std::filesystem::path& path, std::int64_t modified_ns) override;
  IoResult<std::unique_ptr<DirectoryListing>> list_directory(const std::filesystem::path& directory) override;
  // Meets the same List and ListEntry faults as list_directory.
  IoResult<std::unique_ptr<DirectoryListing>> list_names(const std::filesystem::path& directory) override;
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) override;

  struct Shared {
    std::mutex mutex;
    std::vector<Fault> faults;
    std::size_t fired = 0;
    // The first fault for (op, path) that is left, counted as fired.
    std::optional<Fault> take(FaultOp op, const std::string& path);
    // Whether a fault for (op, path) is left; nothing is used up.
    bool pending(FaultOp op, const std::string& path);
  };

 private:
  FileSystem& base_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
