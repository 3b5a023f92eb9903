/*
 * Answers the install policy's questions from the real file system through one shared, stateless
 * object. Failures come back as values: query folds them into nullopt, list keeps the system's
 * message.
 */
#include "launcher/core/install_policy/directory_query.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace launcher::install_policy {
namespace {

class PosixDirectoryQuery final : public DirectoryQuery {
 public:
  std::optional<EntryKind> query(const std::string& path, bool follow) const override {
    struct stat st{};
    // Symlink can only be reported without follow, since stat describes the link's target.
    const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return EntryKind::Symlink;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    return EntryKind::Other;
  }

  std::expected<std::vector<std::string>, std::string> list(const std::string& path) const override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
      // them apart.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        const int err = errno;
        ::closedir(dir);
        if (err != 0) return std::unexpected(std::string(std::strerror(err)));
        return names;
      }
      const std::string_view name(entry->d_name);
      // Without this skip no folder would ever count as empty.
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
  }
};

}  // namespace

const DirectoryQuery& real_directory_query() {
  static const PosixDirectoryQuery query;
  return query;
}

}  // namespace launcher::install_policy
