/*
 * Supports the tests with a map-backed environment lookup, a way to run code in a child process,
 * and MemoryTree, a file tree held in memory under Windows path rules. Tree nodes are keyed by
 * their normalised path and keep their parent's key, so add, query and list agree on one spelling.
 */
#include "launcher/core/tests/support/core_test_support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include "platform/paths/path_text.hpp"

namespace launcher_test {

namespace pt = platform::paths;
using launcher::install_policy::EntryKind;

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

launcher::Environment environment_of(std::map<std::string, std::string> vars, std::filesystem::path launcher_dir) {
  return launcher::Environment{env_of(std::move(vars)), std::move(launcher_dir)};
}

// Returns the body's exit code, or -1 when the fork fails or a signal ends the child.
int run_in_child(const std::function<int()>& body, bool unprivileged) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (unprivileged && ::geteuid() == 0) {
      // The group is changed first, because setgid would be refused once root rights are gone.
      // Exit code 120 marks a failed switch, so a body should not return it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(120);
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void MemoryTree::add(const std::string& path, EntryKind kind) {
  std::string raw(pt::trim(path));
  for (auto& c : raw) {
    if (c == '/') c = '\\';
  }
  while (raw.size() > 3 && raw.back() == '\\') raw.pop_back();
  const auto key = pt::normalize_for_compare(pt::Flavour::Windows, raw);
  std::string parent;
  std::string name = raw;
  const auto cut = raw.find_last_of('\\');
  if (raw.size() > 3 && cut != std::string::npos) {
    // For "C:\Games" cut is 2, and the backslash is kept so that the parent is "C:\" and not "C:".
    // Missing parents are added the same way until a root of at most three characters ends the
    // recursion.
    const auto parent_raw = raw.substr(0, cut == 2 ? 3 : cut);
    parent = pt::normalize_for_compare(pt::Flavour::Windows, parent_raw);
    name = raw.substr(cut + 1);
    if (!nodes_.contains(parent)) add(parent_raw, EntryKind::Directory);
  }
  nodes_[key] = Node{kind, parent, name};
}

void MemoryTree::add_dir(const std::string& path) { add(path, EntryKind::Directory); }
void MemoryTree::add_file(const std::string& path) { add(path, EntryKind::Other); }

std::optional<EntryKind> MemoryTree::query(const std::string& path, bool) const {
  auto it = nodes_.find(pt::normalize_for_compare(pt::Flavour::Windows, path));
  if (it == nodes_.end()) return std::nullopt;
  return it->second.kind;
}

std::expected<std::vector<std::string>, std::string> MemoryTree::list(const std::string& path) const {
  const auto key = pt::normalize_for_compare(pt::Flavour::Windows, path);
  auto it = nodes_.find(key);
  if (it == nodes_.end() || it->second.kind != EntryKind::Directory) return std::unexpected(std::string("cannot list"));
  std::vector<std::string> names;
  for (const auto& [k, node] : nodes_) {
    // Matching on the stored parent key gives direct children only, under their names as first
    // spelled in add.
    if (node.parent == key && k != key) names.push_back(node.name);
  }
  return names;
}

}  // namespace launcher_test
