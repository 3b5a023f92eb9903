#pragma once
// The process environment, read through an EnvLookup: components take the
// lookup in their settings, so tests give them variables of their own
// without touching the process environment, and only this layer reads it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of one environment variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment.
EnvLookup process_environment();

}  // namespace platform
