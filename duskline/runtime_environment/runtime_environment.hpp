#pragma once
// Whether the agent runs natively or under Wine, found once at start-up and
// recorded in the log; nothing else depends on it.

#include <functional>
#include <optional>
#include <string>

namespace duskline::runtime_environment {

struct RuntimeEnvironment {
  bool wine = false;
  std::optional<std::string> wine_version;
  std::optional<std::string> wine_build_id;
};

// Calls the named export of the system library, when it exists, and returns
// its text (invalid UTF-8 replaced); nothing for a missing export or null.
using ExportLookup = std::function<std::optional<std::string>(const char* name)>;
ExportLookup loaded_exports();

// Never fails; emits one "runtime environment detected" event.
RuntimeEnvironment detect(const ExportLookup& lookup = loaded_exports());

}  // namespace duskline::runtime_environment
