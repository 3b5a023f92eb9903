/*
 * Renders text for the debug forms of errors; an optional prints as Some("abc") when set and None
 * when empty.
 */
#include "patcher/patch/error/debug_format.hpp"
#include "runtime/debug_text.hpp"

namespace patcher::patch::debug_format {

std::string quote(std::string_view text) { return runtime::debug_quoted(text); }

std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + quote(*text) + ")" : std::string("None");
}

}  // namespace patcher::patch::debug_format
