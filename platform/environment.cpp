/*
 * Looks a variable up at each call and returns a copy of its value, an empty one included.
 */
#include "platform/environment.hpp"

#include <cstdlib>

namespace platform {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const std::string key(name);
    const char* v = std::getenv(key.c_str());  // NOLINT(concurrency-mt-unsafe): read-only use
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace platform
