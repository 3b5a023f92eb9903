/*
 * Decides whether a slug may serve as a single file or folder name, and words the refusal for the
 * kind of name wanted.
 */
#include "duskline/config/path_names.hpp"

#include <fmt/format.h>

namespace duskline::config {

bool is_plain_name(std::string_view slug) {
  if (slug.empty() || slug == "." || slug == "..") return false;
  for (const char ch : slug) {
    // Where char is signed, bytes of non-ASCII UTF-8 text are negative and would fall under the
    // 0x20 test; as unsigned values they pass.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

errors::AgentResult<void> check_slug(SlugUse use, std::string_view slug) {
  if (is_plain_name(slug)) return {};
  const auto message = use == SlugUse::ProductFolder
                           ? fmt::format("product slug '{}' is not a usable folder name", slug)
                           : fmt::format("module slug '{}' is not a usable file name", slug);
  return std::unexpected(errors::into_error(errors::CodedError{errors::ErrorCode::InvalidRequest, message, {}}));
}

}  // namespace duskline::config
