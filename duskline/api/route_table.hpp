#pragma once
// RouteTable: the /v1 routes by method and path. Paths match exactly and
// case-sensitively (a trailing slash is another, unknown path); a
// "{product_id}" segment takes any non-empty segment and must hold a
// hyphenated UUID, hex digits of either case. Answers no handler produces:
// an unknown path 404 and a known path without the method 405, both with an
// empty body; a malformed product id 400 in plain text ("Invalid URL: UUID
// parsing failed: ..."), before the handler runs.
//
// Built once at start-up, then only read (any thread).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duskline/api/router.hpp"
#include "runtime/uuid.hpp"

namespace duskline::api {

struct RouteCall {
  const ApiRequest& request;
  BodySource& body;
  std::optional<runtime::Uuid> product_id;  // the parsed {product_id}, when the path has one
};
using Handler = std::function<boost::asio::awaitable<ApiResponse>(RouteCall)>;

class RouteTable {
 public:
  // Paths listed twice carry both methods on one entry.
  void add(std::string_view method, std::string_view path, Handler handler);
  boost::asio::awaitable<ApiResponse> dispatch(const ApiRequest& request, BodySource& body) const;

 private:
  struct Entry {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Entry> entries_;
};

// The path of a request target: without the query; empty counts as "/".
std::string_view target_path(std::string_view target);

// The {product_id} reader: the hyphenated form only.
std::expected<runtime::Uuid, std::string> parse_product_id(std::string_view text);

// Plain-text rejection ("text/plain; charset=utf-8").
ApiResponse plain_text(unsigned status, std::string body);

}  // namespace duskline::api
