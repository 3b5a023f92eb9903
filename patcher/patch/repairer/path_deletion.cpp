#include "patcher/patch/repairer/path_deletion.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/io_error.hpp"

namespace patcher::patch::repairer {
namespace {

enum class Presence { Absent, File, Directory, Unknown };

Presence presence(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Presence::Directory : Presence::File;
  return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
}

// One attempt; success means the path is gone.
std::expected<void, runtime::IoError> remove_once(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      // unlink() reports a directory as EISDIR on Linux, EPERM elsewhere.
      if ((err == EISDIR || err == EPERM) && presence(path) == Presence::Directory) {
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(runtime::IoError::last_os_error());
      } else {
        return std::unexpected(runtime::IoError::from_errno(err));
      }
    }
  }
  if (presence(path) != Presence::Absent) {
    return std::unexpected(runtime::IoError::custom(runtime::IoErrorKind::Other,
                                                    fmt::format("{} is still present after its removal", path.string())));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<void> RetrySleeper::sleep(RetryDuration delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

boost::asio::awaitable<PatcherResult<void>> delete_path_with_retry(const IoRetryPolicy& policy,
                                                                   std::filesystem::path path,
                                                                   runtime::CancellationToken token,
                                                                   RetrySleeper& sleeper) {
  if (presence(path) == Presence::Absent) co_return PatcherResult<void>{};
  RetryDelays delays(policy);
  for (;;) {
    if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    auto attempt = remove_once(path);
    if (attempt) co_return PatcherResult<void>{};
    auto delay = delays.next();
    if (!delay) co_return std::unexpected(PatcherError::io(std::move(attempt.error())));
    co_await sleeper.sleep(*delay);
  }
}

DirectoryRemovalResult remove_extra_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {DirectoryRemoval::Absent, {}};
    return {DirectoryRemoval::Failed, runtime::IoError::last_os_error().to_string()};
  }
  if (!S_ISDIR(st.st_mode)) return {DirectoryRemoval::Failed, "Not a directory"};
  if (::rmdir(path.c_str()) == 0) return {DirectoryRemoval::Removed, {}};
  const int err = errno;
  if (err == ENOENT) return {DirectoryRemoval::Absent, {}};
  if (err == ENOTEMPTY || err == EEXIST) return {DirectoryRemoval::NotEmpty, {}};
  return {DirectoryRemoval::Failed, runtime::IoError::from_errno(err).to_string()};
}

std::size_t path_depth(std::string_view path) {
  std::size_t depth = 0;
  bool in_part = false;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      in_part = false;
    } else if (!in_part) {
      in_part = true;
      ++depth;
    }
  }
  return depth;
}

void sort_paths_for_deletion(std::vector<std::string>& paths) {
  if (paths.size() < 2) return;
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    const auto da = path_depth(a);
    const auto db = path_depth(b);
    if (da != db) return da > db;
    return a > b;  // std::string compares bytes as unsigned chars
  });
}

}  // namespace patcher::patch::repairer
