#pragma once
// The file calls the helper makes, in Windows terms: Windows paths, Windows
// error codes. One object of the platform bundle implements them; the
// helper never reaches the file system another way.

#include "stepwell/windows/status.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stepwell::windows {

struct FileAttributes {
  bool directory = false;
  bool reparse_point = false;
  bool read_only = false;
};

enum class FollowedKind { missing, file, directory };

// A failed read of a whole file: whether the file had been opened (so the
// read itself failed) when the code was answered.
struct ReadError {
  bool opened = false;
  WinError error;
};

// A failed durable creation: whether the file was already created (and so is
// left behind, partly written) when the code was answered.
struct CreateError {
  bool created = false;
  WinError error;
};

class FileSystem {
 public:
  FileSystem() = default;
  virtual ~FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  // The path's own attributes; a link at the path, or on the way to it,
  // reports a reparse point. Not found: kFileNotFound / kPathNotFound.
  virtual Win<FileAttributes> attributes(std::string_view path) = 0;
  // Whether the path exists as a file or directory with links followed.
  virtual Win<FollowedKind> kind_following_links(std::string_view path) = 0;
  // Sets or clears the read-only attribute; other attributes stay.
  virtual Win<void> set_read_only(std::string_view path, bool read_only) = 0;
  // Deletes a file; a read-only file or a directory gives kAccessDenied.
  virtual Win<void> delete_file(std::string_view path) = 0;
  // Removes an empty directory.
  virtual Win<void> remove_directory(std::string_view path) = 0;
  // Creates one directory; an existing one gives kAlreadyExists. A non-empty
  // `security` is the directory's descriptor text, recorded with it.
  virtual Win<void> create_directory(std::string_view path, std::string_view security) = 0;
  // Names in the directory (without "." and ".."), ordinal upper-case order.
  virtual Win<std::vector<std::string>> list_directory(std::string_view path) = 0;
  virtual Win<std::uint64_t> file_size(std::string_view path) = 0;
  // At most `limit` bytes of the file.
  virtual std::expected<std::string, ReadError> read_file(std::string_view path, std::size_t limit) = 0;
  // Creates or truncates the file and writes all bytes.
  virtual Win<void> write_file(std::string_view path, std::string_view bytes) = 0;
  // Creates the file exclusively (an existing name gives kFileExists), writes
  // all bytes and flushes them to disk before answering.
  virtual std::expected<void, CreateError> create_file_durably(std::string_view path, std::string_view bytes) = 0;
  // Moves a file over an existing target, or to a new name, in one step and
  // makes the move itself durable before answering (write-through).
  virtual Win<void> replace_file(std::string_view source, std::string_view target) = 0;
  // The descriptor text recorded for a directory ("" when none).
  virtual Win<std::string> security_descriptor(std::string_view path) = 0;
};

}  // namespace stepwell::windows
