#include "patcher/patch/error/debug_format.hpp"

namespace patcher::patch::debug_format {

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + quote(*text) + ")" : std::string("None");
}

}  // namespace patcher::patch::debug_format
