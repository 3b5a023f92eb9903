#include "patcher/patch/chunk_cache/cache_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace patcher::patch::chunk_cache {
namespace {

constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// With 62^6 names a collision is rare; this only bounds a directory that
// somehow answers "exists" for everything.
constexpr int kMaxNameAttempts = 1024;
constexpr mode_t kCacheFileMode = 0600;

bool has_cache_file_name(std::string_view name) {
  if (!name.starts_with(kCacheFilePrefix) || name.size() != kCacheFilePrefix.size() + kCacheFileSuffixLength) {
    return false;
  }
  return name.substr(kCacheFilePrefix.size()).find_first_not_of(kNameAlphabet) == std::string_view::npos;
}

// Removes `name` in the open directory when it is a stale cache file.
bool remove_if_stale(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat held {}, named {};
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
      (held.st_mode & 07777) == kCacheFileMode && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      // The name must still be the file that is locked.
      ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    removed = ::unlinkat(dir_fd, name, 0) == 0;
  }
  ::close(fd);
  return removed;
}

}  // namespace

std::vector<std::string> remove_stale_cache_files(const std::filesystem::path& directory) {
  std::vector<std::string> removed;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return removed;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (has_cache_file_name(entry->d_name) && remove_if_stale(dir_fd, entry->d_name)) removed.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return removed;
}

std::string random_cache_file_name(const NameRandom& random) {
  std::string name(kCacheFilePrefix);
  for (std::size_t i = 0; i < kCacheFileSuffixLength; ++i) name += kNameAlphabet[random() % kNameAlphabet.size()];
  return name;
}

std::expected<std::shared_ptr<CacheFile>, runtime::IoError> CacheFile::create_in(
    const std::filesystem::path& directory) {
  std::mt19937 engine{std::random_device{}()};
  return create_in(directory, [&engine] { return static_cast<std::uint32_t>(engine()); });
}

std::expected<std::shared_ptr<CacheFile>, runtime::IoError> CacheFile::create_in(const std::filesystem::path& directory,
                                                                                 const NameRandom& random) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(directory, ec);
  if (ec) return std::unexpected(runtime::IoError::from_errno(ec.value()));
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    auto path = absolute / random_cache_file_name(random);
    // Private to this user: the default folder is shared with everybody.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kCacheFileMode);
    if (fd >= 0) {
      // The lock says "in use" to the sweep of another run; a fresh file
      // nobody else has opened yet cannot be locked by anyone else. The
      // mode is set again in case the umask took bits the sweep looks for.
      (void)::fchmod(fd, kCacheFileMode);
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      return std::make_shared<CacheFile>(fd, std::move(path));
    }
    if (errno != EEXIST) return std::unexpected(runtime::IoError::last_os_error());
  }
  return std::unexpected(runtime::IoError::from_errno(EEXIST));
}

CacheFile::~CacheFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

}  // namespace patcher::patch::chunk_cache
