#pragma once
// FileSystem on POSIX calls, over the drives of a world folder.
//
// Every operation walks from the drive's folder one component at a time with
// openat2(RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH) and acts on the last
// component relative to the directory handle it verified (mkdirat, unlinkat,
// openat with O_NOFOLLOW). A link swapped in after a check therefore cannot
// redirect a write or a deletion: the handle still names the directory that
// was checked. Components match exactly first, then by a unique
// case-insensitive match, as NTFS compares names.

#include "stepwell/windows/crash_point.hpp"
#include "stepwell/windows/file_system.hpp"
#include "stepwell/windows/world.hpp"

#include <functional>

namespace stepwell::windows {

struct PosixFileSystemOptions {
  Drives drives;
  bool elevated = false;  // protected folders may be changed only when set
  // Called at the start of every operation (tests interleave other work here).
  std::function<void(std::string_view operation, std::string_view path)> before_call;
  // Test tooling: counts the changing calls and ends the process at one.
  CrashPoint* crash = nullptr;
};

// Owns no handles between calls; each call opens and closes its own.
class PosixFileSystem final : public FileSystem {
 public:
  explicit PosixFileSystem(PosixFileSystemOptions options);

  Win<FileAttributes> attributes(std::string_view path) override;
  Win<FollowedKind> kind_following_links(std::string_view path) override;
  Win<void> set_read_only(std::string_view path, bool read_only) override;
  Win<void> delete_file(std::string_view path) override;
  Win<void> remove_directory(std::string_view path) override;
  Win<void> create_directory(std::string_view path, std::string_view security) override;
  Win<std::vector<std::string>> list_directory(std::string_view path) override;
  Win<std::uint64_t> file_size(std::string_view path) override;
  std::expected<std::string, ReadError> read_file(std::string_view path, std::size_t limit) override;
  Win<void> write_file(std::string_view path, std::string_view bytes) override;
  Win<std::string> security_descriptor(std::string_view path) override;
  std::expected<void, CreateError> create_file_durably(std::string_view path, std::string_view bytes) override;
  Win<void> replace_file(std::string_view source, std::string_view target) override;

 private:
  struct Leaf;
  Win<Leaf> open_parent(std::string_view path, bool follow);
  bool is_protected(std::string_view path) const;
  void notify(std::string_view op, std::string_view path) const;
  // notify() for a changing call; true when a torn crash ends this call
  // after half of its bytes.
  bool changing(std::string_view op, std::string_view path, bool writes_buffer = false);

  PosixFileSystemOptions options_;
};

}  // namespace stepwell::windows
