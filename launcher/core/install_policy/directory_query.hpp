#pragma once
// The two questions the install-directory policy asks of a file system: what
// an entry is, and which names a folder lists. The policy is written against
// this interface so its Windows table runs over an in-memory tree in tests;
// the launcher uses the real file system.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace launcher::install_policy {

enum class EntryKind { Directory, Symlink, Other };

class DirectoryQuery {
 public:
  virtual ~DirectoryQuery() = default;
  // nullopt when the entry's attributes cannot be read (it is missing, or a
  // folder above it cannot be searched). `follow` resolves symbolic links.
  virtual std::optional<EntryKind> query(const std::string& path, bool follow) const = 0;
  // The names in a folder; an error when the folder cannot be listed or an
  // entry cannot be read.
  virtual std::expected<std::vector<std::string>, std::string> list(const std::string& path) const = 0;
};

// The real file system (lstat, stat, opendir).
const DirectoryQuery& real_directory_query();

}  // namespace launcher::install_policy
