#pragma once
// The platform bundle: every outside facility the helper uses, handed to
// the engine by reference. The entry owns the objects for one run.

#include "stepwell/windows/accounts.hpp"
#include "stepwell/windows/file_system.hpp"
#include "stepwell/windows/process_api.hpp"
#include "stepwell/windows/registry_api.hpp"

#include <map>
#include <optional>
#include <string>

namespace stepwell::windows {

// The helper's environment variables; names compare ignoring ASCII case.
struct Environment {
  std::map<std::string, std::string> variables;
  std::optional<std::string> get(std::string_view name) const;
};

struct Platform {
  FileSystem& fs;
  RegistryApi& registry;
  Accounts& accounts;
  ProcessApi& processes;
  const Environment& environment;
};

}  // namespace stepwell::windows
