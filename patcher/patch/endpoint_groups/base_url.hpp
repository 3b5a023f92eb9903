#pragma once
// The origin (scheme and authority) of an endpoint base URL: load and health
// are kept per origin, so base URLs of different groups on one host share one
// record.

#include <string>
#include <string_view>

namespace patcher::patch::endpoint_groups {

// Trailing "/" are removed; when the rest is a URI with a scheme and a
// non-empty authority the origin is "scheme://authority" (path, query and
// fragment dropped, spelling kept); otherwise it is that trimmed text.
std::string parse_base_url(std::string_view base_url);

}  // namespace patcher::patch::endpoint_groups
