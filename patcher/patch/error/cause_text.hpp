#pragma once
// The display text of the error a component error's alternative wraps (its
// `source` member), or none for an alternative that wraps no error: one
// visit for every component error's cause().

#include <optional>
#include <string>
#include <variant>

namespace patcher::patch {

template <class Variant>
std::optional<std::string> cause_text(const Variant& value) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        if constexpr (requires { e.source; }) {
          return e.source.to_string();
        } else {
          return std::nullopt;
        }
      },
      value);
}

}  // namespace patcher::patch
