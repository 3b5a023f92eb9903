#include "patcher/patch/chunk_cache/cache_file.hpp"

#include <fcntl.h>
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

}  // namespace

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
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_shared<CacheFile>(fd, std::move(path));
    if (errno != EEXIST) return std::unexpected(runtime::IoError::last_os_error());
  }
  return std::unexpected(runtime::IoError::from_errno(EEXIST));
}

CacheFile::~CacheFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

}  // namespace patcher::patch::chunk_cache
