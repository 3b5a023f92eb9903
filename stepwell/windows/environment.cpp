/*
 * Looks up a variable by name, ignoring ASCII case; the first match in `variables` wins.
 */
#include "stepwell/windows/platform.hpp"
#include "stepwell/windows/text.hpp"

namespace stepwell::windows {

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& [k, v] : variables)
    if (equal_ascii_ignore_case(k, name)) return v;
  return std::nullopt;
}

}  // namespace stepwell::windows
