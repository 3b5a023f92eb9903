#pragma once
// An in-memory file system for crash loops: what the running process sees,
// and what survives a crash. Directory changes, deletions and write-through
// replaces are durable when they return; a created file is durable once its
// flush returned. Every mutating call is numbered; the call whose number is
// `crash_at` does half its work (a torn write keeps half the bytes) and
// throws Crash, standing for the end of the process.
#include "stepwell/windows/file_system.hpp"

#include <map>
#include <string>
#include <vector>

namespace stepwell::testing {

struct Crash {};

class MemoryFiles final : public windows::FileSystem {
 public:
  MemoryFiles() = default;
  struct Node {
    bool directory = false;
    std::string bytes;
    bool read_only = false;
    std::string name;  // the last component as created
    bool operator==(const Node&) const = default;
  };
  using Tree = std::map<std::string, Node>;  // key: path as written, compared ASCII case-insensitively

  void add_directory(const std::string& path) { live_[key(path)] = {true, "", false, last(path)}; }
  void add_file(const std::string& path, std::string bytes) {
    live_[key(path)] = {false, std::move(bytes), false, last(path)};
  }
  // Drops everything not durable; the numbering starts again.
  void reboot() { live_ = live_durable(); calls_ = 0; crash_at = 0; }
  const Tree& tree() const { return live_; }
  std::vector<std::string> trace;  // "<operation> <path>" of every mutating call
  int calls() const { return calls_; }
  int crash_at = 0;  // 0: never
  // Files that open but whose read fails with kIoDevice.
  std::vector<std::string> unreadable;
  // Numbers a mutating call; true when this call is the one that crashes.
  // Public so that a registry double can share the numbering.
  bool mutating(std::string_view op, std::string_view path);

  windows::Win<windows::FileAttributes> attributes(std::string_view path) override;
  windows::Win<windows::FollowedKind> kind_following_links(std::string_view path) override;
  windows::Win<void> set_read_only(std::string_view path, bool read_only) override;
  windows::Win<void> delete_file(std::string_view path) override;
  windows::Win<void> remove_directory(std::string_view path) override;
  windows::Win<void> create_directory(std::string_view path, std::string_view security) override;
  windows::Win<std::vector<std::string>> list_directory(std::string_view path) override;
  windows::Win<std::uint64_t> file_size(std::string_view path) override;
  std::expected<std::string, windows::ReadError> read_file(std::string_view path, std::size_t limit) override;
  windows::Win<void> write_file(std::string_view path, std::string_view bytes) override;
  windows::Win<std::string> security_descriptor(std::string_view path) override;
  std::expected<void, windows::CreateError> create_file_durably(std::string_view path, std::string_view bytes) override;
  windows::Win<void> replace_file(std::string_view source, std::string_view target) override;

 private:
  static std::string key(std::string_view path);
  static std::string last(std::string_view path) { return std::string(path.substr(path.find_last_of('\\') + 1)); }
  Tree live_durable() const;
  std::map<std::string, bool> volatile_;  // files whose contents are not flushed yet
  Tree live_;
  int calls_ = 0;
};

}  // namespace stepwell::testing
