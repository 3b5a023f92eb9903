#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "platform/file_system/file_system.hpp"

namespace platform {
namespace {

std::unexpected<IoError> os_error() { return std::unexpected(IoError::last_os_error()); }

// pread and fallocate take a signed offset; anything above it cannot be addressed.
bool addressable(std::uint64_t offset) { return offset <= std::uint64_t(std::numeric_limits<off_t>::max()); }

// `euid`: the process's effective user, asked once per file system (the
// process never changes it) instead of at every status.
EntryStatus status_of(const struct stat& st, uid_t euid) {
  EntryStatus out;
  out.mode = st.st_mode & 07777;
  out.size = std::uint64_t(st.st_size);
  out.modified_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.owned_by_me = st.st_uid == euid;
  out.device = std::uint64_t(st.st_dev);
  out.inode = std::uint64_t(st.st_ino);
  if (S_ISREG(st.st_mode)) out.kind = EntryKind::File;
  else if (S_ISDIR(st.st_mode)) out.kind = EntryKind::Directory;
  else if (S_ISLNK(st.st_mode)) out.kind = EntryKind::Symlink;
  return out;
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, uid_t euid) : fd_(fd), euid_(euid) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> dest) override {
    for (;;) {
      const auto n = ::pread(fd_, dest.data(), dest.size(), off_t(offset));
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR) return os_error();
    }
  }
  IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> src) override {
    for (;;) {
      const auto n = ::pwrite(fd_, src.data(), src.size(), off_t(offset));
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR) return os_error();
    }
  }
  // An extension is allocated on disk where the file system can do so, so
  // a full disk shows here and later writes into it need no block
  // allocation; elsewhere it stays sparse.
  IoResult<void> set_len(std::uint64_t len) override {
    if (len > std::uint64_t(INT64_MAX)) return std::unexpected(IoError::from_errno(EFBIG));
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return os_error();
    const auto old_len = std::uint64_t(st.st_size);
    if (len > old_len) {
      int rc;
      do rc = ::fallocate(fd_, 0, off_t(old_len), off_t(len - old_len));
      while (rc != 0 && errno == EINTR);
      if (rc == 0) return {};
      const int err = errno;
      if (err != EOPNOTSUPP && err != ENOSYS) {
        // Space taken by a failed allocation is given back.
        (void)::ftruncate(fd_, off_t(old_len));
        return std::unexpected(IoError::from_errno(err));
      }
    }
    if (::ftruncate(fd_, off_t(len)) != 0) return os_error();
    return {};
  }
  IoResult<std::uint64_t> len() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return os_error();
    return std::uint64_t(st.st_size);
  }
  IoResult<void> sync() override {
    if (::fsync(fd_) != 0) return os_error();
    return {};
  }
  // RWF_NOWAIT makes the read fail with EAGAIN instead of waiting for the
  // device; kernels or file systems without it refuse the flag.
  std::size_t read_in_memory_at(std::uint64_t offset, std::span<std::uint8_t> dest) override {
    if (!addressable(offset) || dest.empty()) return 0;
    iovec v{dest.data(), dest.size()};
    const ssize_t n = ::preadv2(fd_, &v, 1, off_t(offset), RWF_NOWAIT);
    return n > 0 ? std::size_t(n) : 0;
  }
  IoResult<void> reserve(std::uint64_t offset, std::uint64_t len) override {
    if (!addressable(offset) || len > std::uint64_t(std::numeric_limits<off_t>::max()) - offset)
      return std::unexpected(IoError::from_errno(EINVAL));
    int rc;
    do rc = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(len));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return os_error();
    return {};
  }
  IoResult<bool> try_lock_exclusive() override {
    int rc;
    do rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return os_error();
  }
  IoResult<EntryStatus> status() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return os_error();
    return status_of(st, euid_);
  }

 private:
  const int fd_;
  const uid_t euid_;
};

class PosixFileSystem final : public FileSystem {
 public:
  IoResult<std::unique_ptr<File>> open(const std::filesystem::path& path, OpenMode mode) override {
    int flags = O_CLOEXEC | O_NOFOLLOW;
    mode_t create_mode = 0644;
    switch (mode) {
      case OpenMode::Read: flags |= O_RDONLY; break;
      case OpenMode::ReadWrite: flags |= O_RDWR; break;
      case OpenMode::CreateOrOpen: flags |= O_RDWR | O_CREAT; break;
      case OpenMode::CreatePrivate:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        create_mode = 0600;
        break;
      case OpenMode::ReadWithoutWaiting: flags |= O_RDONLY | O_NONBLOCK; break;
      case OpenMode::ReadFollowingLink: flags = O_CLOEXEC | O_RDONLY; break;
      case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
    const int fd = ::open(path.c_str(), flags, create_mode);
    if (fd < 0) return os_error();
    // The umask may have taken bits the owner needs; a private file gets
    // exactly its mode.
    if (mode == OpenMode::CreatePrivate) (void)::fchmod(fd, create_mode);
    return std::make_unique<PosixFile>(fd, euid_);
  }

  IoResult<EntryStatus> symlink_status(const std::filesystem::path& path) override {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return os_error();
    return status_of(st, euid_);
  }

  IoResult<void> remove_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return os_error();
    return {};
  }

  IoResult<void> remove_directory(const std::filesystem::path& path) override {
    if (::rmdir(path.c_str()) != 0) return os_error();
    return {};
  }

  IoResult<bool> may_modify_directory(const std::filesystem::path& directory) override {
    const char* p = directory.empty() ? "." : directory.c_str();
    if (::access(p, W_OK | X_OK) == 0) return true;
    if (errno == EACCES || errno == EROFS || errno == EPERM) return false;
    return os_error();
  }

  IoResult<bool> may_write(const std::filesystem::path& path) override {
    if (::access(path.c_str(), W_OK) == 0) return true;
    if (errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY) return false;
    return os_error();
  }

  IoResult<void> create_directory(const std::filesystem::path& path) override {
    if (::mkdir(path.c_str(), 0755) != 0) return os_error();
    return {};
  }

  IoResult<void> create_symlink(const std::string& target, const std::filesystem::path& path) override {
    if (::symlink(target.c_str(), path.c_str()) != 0) return os_error();
    return {};
  }

  IoResult<std::string> read_link(const std::filesystem::path& path) override {
    // readlink() cuts a target that does not fit without saying so: a full
    // buffer means the target may be longer, so it is read again larger.
    std::string target(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return os_error();
      if (std::size_t(n) < target.size()) {
        target.resize(std::size_t(n));
        return target;
      }
      target.resize(target.size() * 2);
    }
  }

  IoResult<void> set_mode(const std::filesystem::path& path, std::uint32_t mode) override {
    // AT_SYMLINK_NOFOLLOW refuses a link (EOPNOTSUPP) instead of changing its target.
    if (::fchmodat(AT_FDCWD, path.c_str(), mode_t(mode & 07777), AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    return {};
  }

  IoResult<void> set_modified_time(const std::filesystem::path& path, std::int64_t modified_ns) override {
    struct timespec times[2]{};
    times[0].tv_nsec = UTIME_OMIT;
    std::int64_t sec = modified_ns / 1'000'000'000;
    std::int64_t nsec = modified_ns % 1'000'000'000;
    if (nsec < 0) {
      nsec += 1'000'000'000;
      --sec;
    }
    times[1].tv_sec = time_t(sec);
    times[1].tv_nsec = long(nsec);
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    return {};
  }

  IoResult<std::unique_ptr<DirectoryListing>> list_directory(const std::filesystem::path& directory) override {
    return lister_->open(directory);
  }

  IoResult<std::unique_ptr<DirectoryListing>> list_names(const std::filesystem::path& directory) override {
    return posix_list_names(directory);
  }

  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) override {
    if (replace) {
      if (::rename(from.c_str(), to.c_str()) != 0) return os_error();
      return {};
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return os_error();
    // A file system without the flag: a hard link fails on an existing name
    // just the same, then the old name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return os_error();
    if (::unlink(from.c_str()) != 0) return os_error();
    return {};
  }

 private:
  std::shared_ptr<DirectoryLister> lister_ = posix_directory_lister();
  const uid_t euid_ = ::geteuid();
};

}  // namespace

FileSystem& posix_file_system() {
  static PosixFileSystem instance;  // stateless but for its stateless lister and the user it runs as
  return instance;
}

IoResult<std::string> read_whole_file(FileSystem& fs, const std::filesystem::path& path) {
  auto file = fs.open(path, OpenMode::Read);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto got = (*file)->read_at(out.size(), buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

IoResult<void> create_directories(FileSystem& fs, const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  for (auto at = path; !at.empty(); at = at.parent_path()) {
    auto status = fs.symlink_status(at);
    if (status) {
      // The folder asked for is a file: nothing was made, so say so. (A link
      // is left for the caller's next step to follow or refuse.)
      if (at == path && (status->kind == EntryKind::File || status->kind == EntryKind::Other)) {
        return std::unexpected(runtime::IoError::from_errno(ENOTDIR));
      }
      break;
    }
    if (status.error().kind != runtime::IoErrorKind::NotFound) return std::unexpected(std::move(status.error()));
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = fs.create_directory(*it);
    if (made) continue;
    // Someone else made it in the meantime: fine when it is a folder.
    if (made.error().kind == runtime::IoErrorKind::AlreadyExists) {
      auto status = fs.symlink_status(*it);
      if (status && status->kind == EntryKind::Directory) continue;
    }
    return std::unexpected(std::move(made.error()));
  }
  return {};
}

IoResult<void> replace_file(FileSystem& fs, const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::random_device random;
  const auto sibling = path.parent_path() / fmt::format(".{}.{:08x}{:08x}.tmp", path.filename().string(), random(), random());
  auto write_sibling = [&]() -> IoResult<void> {
    auto file = fs.open(sibling, OpenMode::CreateNew);
    if (!file) return std::unexpected(std::move(file.error()));
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto wrote = (*file)->write_at(done, bytes.subspan(done));
      if (!wrote) return std::unexpected(std::move(wrote.error()));
      if (*wrote == 0) return std::unexpected(IoError::custom(runtime::IoErrorKind::WriteZero, "failed to write whole buffer"));
      done += *wrote;
    }
    return (*file)->sync();
  };
  auto written = write_sibling();
  if (written) written = fs.rename(sibling, path, /*replace=*/true);
  if (!written) (void)fs.remove_file(sibling);
  return written;
}

}  // namespace platform
