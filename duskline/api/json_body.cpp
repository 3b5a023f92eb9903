/*
 * Decides whether a request's content type counts as JSON and builds the plain-text answers for a
 * body that is refused. read_json_body in the header uses these in a fixed order (content type,
 * transport, syntax, shape) and stops at the first failure.
 */
#include "duskline/api/json_body.hpp"

#include "runtime/ascii.hpp"

namespace duskline::api {
namespace {

// Accepts one or more characters of a media type name; blanks, quotes and non-ASCII bytes fail.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$&-^_.+").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Parameters are cut at the first ";"; with none, find gives npos and substr keeps the whole
  // text. "Application/JSON ; charset=utf-8" becomes "Application/JSON", which passes.
  const auto essence = runtime::ascii::trim_blanks(content_type->substr(0, content_type->find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const auto type = essence.substr(0, slash);
  const auto subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !runtime::ascii::equals_ci(type, "application")) return false;
  if (runtime::ascii::equals_ci(subtype, "json")) return true;
  // More than 5 characters, so a bare "+json" with nothing before it fails while "problem+json"
  // passes.
  return subtype.size() > 5 && runtime::ascii::equals_ci(subtype.substr(subtype.size() - 5), "+json");
}

ApiResponse content_type_rejection() { return plain_text(415, "Expected request with `Content-Type: application/json`"); }

ApiResponse body_rejection(const BodyError& error) {
  if (error.too_large) return plain_text(413, "Failed to buffer the request body: length limit exceeded");
  return plain_text(400, "Failed to buffer the request body: " + error.reason);
}

ApiResponse json_syntax_rejection(const runtime::json::Error& error) {
  return plain_text(400, "Failed to parse the request body as JSON: " + error.to_string());
}

ApiResponse json_shape_rejection(const runtime::json::Error& error) {
  return plain_text(422, "Failed to deserialize the JSON body into the target type: " + error.to_string());
}

}  // namespace duskline::api
