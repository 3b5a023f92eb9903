/*
 * Matches a request to a handler by cutting paths at "/" and comparing them segment by segment
 * with the registered patterns. dispatch scans the entries in the order they were added and tests
 * path, method and product id in that order, which decides between 404, 405 and 400. Patterns and
 * request paths are cut by the same function, so both sides agree on empty segments.
 */
#include "duskline/api/route_table.hpp"

#include <fmt/format.h>

#include "runtime/ascii.hpp"

namespace duskline::api {
namespace {

constexpr std::string_view kProductId = "{product_id}";

// "/v1/products" gives "", "v1", "products"; a trailing slash adds an empty last segment, so the
// count no longer fits the pattern.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The path matches the pattern's layout; the product id segment is returned unparsed.
bool layout_matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
                    std::optional<std::string>& id_text) {
  if (pattern.size() != path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == kProductId) {
      if (path[i].empty()) return false;
      // May be set even when a later segment fails to match, so dispatch uses a fresh optional for
      // each entry.
      id_text = path[i];
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The first header with that name wins; the returned view points into the request.
std::optional<std::string_view> ApiRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (runtime::ascii::equals_ci(key, name)) return std::string_view(value);
  return std::nullopt;
}

// "/v1/check?x=1" gives "/v1/check", and "?x=1" gives "/".
std::string_view target_path(std::string_view target) {
  const auto path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

std::expected<runtime::Uuid, std::string> parse_product_id(std::string_view text) {
  if (text.size() != 36)
    return std::unexpected(
        fmt::format("invalid length: expected 36 characters in the hyphenated form, found {}", text.size()));
  return runtime::Uuid::parse(text);
}

ApiResponse plain_text(unsigned status, std::string body) {
  ApiResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

void RouteTable::add(std::string_view method, std::string_view path, Handler handler) {
  entries_.push_back(Entry{std::string(method), split(path), std::move(handler)});
}

boost::asio::awaitable<ApiResponse> RouteTable::dispatch(const ApiRequest& request, BodySource& body) const {
  const auto path = split(target_path(request.target));
  bool path_known = false;
  for (const auto& entry : entries_) {
    std::optional<std::string> id_text;
    if (!layout_matches(entry.segments, path, id_text)) continue;
    path_known = true;
    // The scan goes on because another entry may hold the same path with this method, as PUT and
    // DELETE do on /v1/patch/{product_id}.
    if (entry.method != request.method) continue;
    std::optional<runtime::Uuid> id;
    if (id_text) {
      auto parsed = parse_product_id(*id_text);
      // Reached just when path and method match, so a malformed id with a wrong method is answered
      // 405.
      if (!parsed) co_return plain_text(400, "Invalid URL: UUID parsing failed: " + parsed.error());
      id = *parsed;
    }
    co_return co_await entry.handler(RouteCall{request, body, id});
  }
  co_return ApiResponse{path_known ? 405u : 404u, {}, {}, {}};
}

}  // namespace duskline::api
