#pragma once
// The identity of the launcher's package, beside its configuration.

#include <string>
#include <vector>

#include "launcher/context/semantic_version.hpp"

namespace orvalinde_launcher {

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

}  // namespace orvalinde_launcher
