#pragma once
// RegistryDouble: registry_double.py started on a free loopback port for the
// lifetime of the object (tests only). script() sets the next answers;
// catalogue() switches to answering from a catalogue of products (the
// format is described in registry_double.py); requests() returns what the
// double has seen, as JSON text.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace registry_double {

struct Answer {
  int status = 200;
  std::string body;
  bool gzip = false;
};

class RegistryDouble {
 public:
  explicit RegistryDouble(const std::filesystem::path& work_dir);
  ~RegistryDouble();
  RegistryDouble(const RegistryDouble&) = delete;
  RegistryDouble& operator=(const RegistryDouble&) = delete;

  std::string base_url() const;
  void script(const std::vector<Answer>& answers) const;
  void catalogue(const std::string& catalogue_json) const;
  std::string requests() const;
  // How many requests of that method went to that path (query left out).
  std::size_t count(std::string_view method, std::string_view path) const;
  // While `path` (query left out) is held its requests wait, already
  // counted, until it is released.
  void hold(std::string_view path, bool held) const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace registry_double
