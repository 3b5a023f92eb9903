#pragma once
// Shared pieces of the launcher core's tests: an environment made of a map, a
// child process that runs without root's rights (so read-only files refuse
// writes even in CI, where tests run as root), and an in-memory folder tree
// for the Windows table of the install policy.

#include <functional>
#include <map>
#include <set>
#include <string>

#include "launcher/core/environment.hpp"
#include "launcher/core/install_policy/directory_query.hpp"

namespace launcher_test {

platform::EnvLookup env_of(std::map<std::string, std::string> vars);

launcher::Environment environment_of(std::map<std::string, std::string> vars, std::filesystem::path launcher_dir);

// Runs `body` in a forked child (as user nobody when this process is root)
// and returns its exit code; -1 when it did not exit normally.
int run_in_child(const std::function<int()>& body, bool unprivileged);

// A Windows-style tree: paths compare without regard to letter case and
// either separator; adding an entry adds its parent folders.
class MemoryTree final : public launcher::install_policy::DirectoryQuery {
 public:
  void add_dir(const std::string& path);
  void add_file(const std::string& path);
  std::optional<launcher::install_policy::EntryKind> query(const std::string& path, bool follow) const override;
  std::expected<std::vector<std::string>, std::string> list(const std::string& path) const override;

 private:
  struct Node {
    launcher::install_policy::EntryKind kind;
    std::string parent;  // normalised
    std::string name;    // as added
  };
  void add(const std::string& path, launcher::install_policy::EntryKind kind);
  std::map<std::string, Node> nodes_;  // by normalised path
};

}  // namespace launcher_test
