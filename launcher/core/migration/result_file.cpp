/*
 * Publishes one text as a file in a single step: check the folder chain, write a sibling, flush
 * it, then rename it into place. A reader of the final name therefore sees no half-written line.
 */
#include "launcher/core/migration/result_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace launcher::migration {

std::expected<void, std::string> write_result(const std::string& path, const std::string& text) {
  const std::filesystem::path p(path);
  if (!p.has_parent_path() || p.parent_path() == p) return std::unexpected(std::string("migration_result_path_invalid"));
  const auto folder = p.parent_path();
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(std::string("migration_result_directory_missing"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("migration_result_directory_invalid"));
  // lstat examines just the last component and follows links in those before it, so each level
  // needs its own look: /tmp/x/result.txt checks /tmp/x, /tmp and then /.
  for (auto at = folder; ; at = at.parent_path()) {
    if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
      return std::unexpected(std::string("migration_result_directory_invalid"));
    }
    if (!at.has_parent_path() || at.parent_path() == at) break;
  }
  auto tmp = p;
  tmp.replace_extension("tmp");
  // O_EXCL makes an existing result.tmp fail the call, and returning at once leaves that file in
  // place.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string("migration_result_create_failed"));
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure; otherwise the loop might never end.
    if (n <= 0) ok = false; else done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::string("migration_result_write_failed"));
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::string("migration_result_commit_failed"));
  }
  return {};
}

}  // namespace launcher::migration
