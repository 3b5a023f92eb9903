// POSIX implementation of DirectoryLister: readdir for the names, fstatat
// (without following links) for what the listing record holds elsewhere;
// and the listing of names alone, readdir without the look-ups.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/file_system/directory_lister.hpp"

namespace platform {
namespace {

// Turns POSIX directory data into the lister's own records, whose times are 100-nanosecond ticks
// counted from an earlier epoch than Unix time. Opening a directory yields a listing that owns the
// stream and is pulled one entry at a time. Full listings and single-path metadata queries share
// one conversion from stat, so both describe an entry alike, while name-only listings skip it.
// Failures come back as values built from errno, so errno must be read before another call can
// change it.
std::uint64_t file_time(const timespec& ts) {
  const std::int64_t ticks = static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100 + kUnixEpochFileTime;
  return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

// Starts from a default record and adds only what the stat data supports. A link is marked as a
// reparse point and never as read-only, whatever its permission bits say.
EntryMetadata from_stat(const struct stat& st) {
  EntryMetadata m;
  if (S_ISDIR(st.st_mode)) m.attributes |= kAttributeDirectory;
  if (S_ISLNK(st.st_mode)) {
    m.attributes |= kAttributeReparsePoint;
    m.reparse_tag = kReparseTagSymlink;
  }
  if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) m.attributes |= kAttributeReadOnly;
  m.creation_time = file_time(st.st_ctim);
  m.last_access_time = file_time(st.st_atim);
  m.last_write_time = file_time(st.st_mtim);
  // For a link this is the length of its target text; directories and special files report 0.
  m.size = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (S_ISREG(st.st_mode)) m.executable = (st.st_mode & S_IXUSR) != 0;
  return m;
}

// Lists one open directory. With `names_only` the entries' metadata is left
// empty, which spares a look-up per entry.
class PosixListing final : public DirectoryListing {
 public:
  // Takes ownership of `dir`, which must not be null: both callers check opendir's result first.
  PosixListing(DIR* dir, bool names_only) : dir_(dir), names_only_(names_only) {}
  ~PosixListing() override { ::closedir(dir_); }
  PosixListing(const PosixListing&) = delete;
  PosixListing& operator=(const PosixListing&) = delete;

  // Gives one entry per call, an empty optional at the end, or an error.
  std::expected<std::optional<ListedEntry>, IoError> next() override {
    while (true) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared on every pass because a skipped ENOENT below would otherwise turn a normal end
      // into an error.
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) return std::unexpected(IoError::last_os_error());
        return std::optional<ListedEntry>();
      }
      // Copied because a later readdir on the same stream may overwrite the entry.
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (names_only_) return std::optional<ListedEntry>(ListedEntry{std::move(name), {}});
      struct stat st{};
      // Looked up relative to the open directory, so the name still resolves if the directory's
      // path is renamed meanwhile.
      if (::fstatat(::dirfd(dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Removed between the listing and the look-up: it is not there any more.
        if (errno == ENOENT) continue;
        return std::unexpected(IoError::last_os_error());
      }
      return std::optional<ListedEntry>(ListedEntry{std::move(name), from_stat(st)});
    }
  }

 private:
  DIR* dir_;
  bool names_only_;
};

class PosixLister final : public DirectoryLister {
 public:
  std::expected<std::unique_ptr<DirectoryListing>, IoError> open(const std::filesystem::path& directory) override {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return std::unexpected(IoError::last_os_error());
    return std::make_unique<PosixListing>(dir, false);
  }

  std::expected<EntryMetadata, IoError> metadata(const std::filesystem::path& path) override {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
    return from_stat(st);
  }

  std::expected<std::string, IoError> read_link(const std::filesystem::path& path) override {
    std::vector<char> buffer(256);
    while (true) {
      const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(IoError::last_os_error());
      // A completely filled buffer may hold a cut target: 256 bytes returned into 256 is retried
      // with 512, while 255 is accepted.
      if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
      buffer.resize(buffer.size() * 2);
    }
  }

  // Tests the entry itself, so a dangling link exists. ENOTDIR means a parent in the path is no
  // directory, hence nothing can be there.
  std::expected<bool, IoError> exists(const std::filesystem::path& path) override {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(IoError::last_os_error());
  }

  std::expected<void, IoError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Never replaces what is at `to`: on a case-sensitive file system a
    // case-only rename may meet a second, distinct entry there.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
      return std::unexpected(IoError::last_os_error());
    return {};
  }

  // May be 0 when the count cannot be determined.
  std::uint64_t processor_count() override { return std::thread::hardware_concurrency(); }
};

}  // namespace

std::shared_ptr<DirectoryLister> posix_directory_lister() { return std::make_shared<PosixLister>(); }

std::expected<std::unique_ptr<DirectoryListing>, IoError> posix_list_names(const std::filesystem::path& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return std::unexpected(IoError::last_os_error());
  return std::make_unique<PosixListing>(dir, true);
}

}  // namespace platform
