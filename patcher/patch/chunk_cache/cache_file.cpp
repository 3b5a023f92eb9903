#include "patcher/patch/chunk_cache/cache_file.hpp"

#include <cerrno>
#include <random>
#include <system_error>

namespace patcher::patch::chunk_cache {
namespace {

constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// With 62^6 names a collision is rare; this only bounds a directory that
// somehow answers "exists" for everything.
constexpr int kMaxNameAttempts = 1024;
// What OpenMode::CreatePrivate gives a cache file.
constexpr std::uint32_t kCacheFileMode = 0600;

bool has_cache_file_name(std::string_view name) {
  if (!name.starts_with(kCacheFilePrefix) || name.size() != kCacheFilePrefix.size() + kCacheFileSuffixLength) {
    return false;
  }
  return name.substr(kCacheFilePrefix.size()).find_first_not_of(kNameAlphabet) == std::string_view::npos;
}

// Removes `path` when it is a stale cache file. Opening never waits, so a
// pipe under our name cannot hold the sweep up.
bool remove_if_stale(platform::FileSystem& fs, const std::filesystem::path& path) {
  auto file = fs.open(path, platform::OpenMode::ReadWithoutWaiting);
  if (!file) return false;
  auto held = (*file)->status();
  if (!held || held->kind != platform::EntryKind::File || !held->owned_by_me || held->mode != kCacheFileMode) {
    return false;
  }
  auto locked = (*file)->try_lock_exclusive();
  if (!locked || !*locked) return false;
  // The name must still be the file that is locked.
  auto named = fs.symlink_status(path);
  if (!named || named->device != held->device || named->inode != held->inode) return false;
  return fs.remove_file(path).has_value();
}

}  // namespace

std::vector<std::string> remove_stale_cache_files(platform::FileSystem& fs, const std::filesystem::path& directory) {
  std::vector<std::string> removed;
  auto listing = fs.list_directory(directory);
  if (!listing) return removed;
  for (;;) {
    auto entry = (*listing)->next();
    if (!entry || !*entry) break;
    const auto& name = (*entry)->name;
    if (has_cache_file_name(name) && remove_if_stale(fs, directory / name)) removed.push_back(name);
  }
  return removed;
}

std::string random_cache_file_name(const NameRandom& random) {
  std::string name(kCacheFilePrefix);
  for (std::size_t i = 0; i < kCacheFileSuffixLength; ++i) name += kNameAlphabet[random() % kNameAlphabet.size()];
  return name;
}

std::expected<std::shared_ptr<CacheFile>, runtime::IoError> CacheFile::create_in(
    platform::FileSystem& fs, const std::filesystem::path& directory) {
  std::mt19937 engine{std::random_device{}()};
  return create_in(fs, directory, [&engine] { return static_cast<std::uint32_t>(engine()); });
}

std::expected<std::shared_ptr<CacheFile>, runtime::IoError> CacheFile::create_in(platform::FileSystem& fs,
                                                                                 const std::filesystem::path& directory,
                                                                                 const NameRandom& random) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(directory, ec);
  if (ec) return std::unexpected(runtime::IoError::from_errno(ec.value()));
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    auto path = absolute / random_cache_file_name(random);
    // Private to this user: the default folder is shared with everybody.
    auto file = fs.open(path, platform::OpenMode::CreatePrivate);
    if (file) {
      // The lock says "in use" to the sweep of another run; a fresh file
      // nobody else has opened yet cannot be locked by anyone else.
      (void)(*file)->try_lock_exclusive();
      return std::make_shared<CacheFile>(fs, std::move(*file), std::move(path));
    }
    if (file.error().kind != runtime::IoErrorKind::AlreadyExists) return std::unexpected(std::move(file.error()));
  }
  return std::unexpected(runtime::IoError::from_errno(EEXIST));
}

CacheFile::~CacheFile() {
  file_.reset();
  (void)fs_.remove_file(path_);
}

}  // namespace patcher::patch::chunk_cache
