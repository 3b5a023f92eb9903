/*
 * Builds a throwaway drive C: in a host temporary folder and maps Windows paths onto it. The
 * constructor creates the folders and both JSON files, write_file goes through host() to place
 * content under them, and the destructor takes the whole tree away again. All of it hangs off
 * root_, so that must be set before anything is written.
 */
#include "world.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <stdlib.h>

namespace stepwell::testing {

World::World() {
  // mkdtemp overwrites the X's in place, so the name needs a writable buffer and is copied to
  // root_ only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "stepwell-world-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
  std::filesystem::create_directories(root_ / "c" / "Users" / "player" / "AppData" / "Local" / "Temp");
  std::filesystem::create_directories(root_ / "registry");
  std::ofstream(root_ / "drives.json") << R"({"drives": {"C": "c"}, "protected": ["C:\\Program Files"]})";
  write_accounts(std::string(R"({"user": ")") + kPlayerSid +
                 R"(", "elevated": false, "temp": "C:\\Users\\player\\AppData\\Local\\Temp\\"})");
}

World::~World() {
  // Errors land in ec rather than being thrown from a destructor; one also ends the loop, but
  // remove_all is still tried.
  std::error_code ec;
  // Undo read-only bits so the tree can go.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec); !ec && it != std::filesystem::end(it); ++it)
    if (!it->is_symlink()) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path World::host(std::string_view p) const {
  std::filesystem::path out = c();
  // Drops the three characters of "C:\" without checking the letter; a path shorter than that
  // throws std::out_of_range.
  std::string rest(p.substr(3));
  std::stringstream ss(rest);
  std::string part;
  while (std::getline(ss, part, '\\'))
    if (!part.empty()) out /= part;
  return out;
}

void World::write_accounts(const std::string& json) const { std::ofstream(root_ / "accounts.json") << json; }

void World::write_file(std::string_view p, std::string_view bytes) const {
  auto h = host(p);
  std::filesystem::create_directories(h.parent_path());
  std::ofstream(h, std::ios::binary) << bytes;
}

windows::Drives World::drives() const {
  windows::Drives d;
  d.roots['C'] = c();
  d.protected_paths = {"C:\\Program Files"};
  return d;
}

std::string read_host_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace stepwell::testing
