/*
 * Computes the cross-origin headers for a response. cors_headers grants access headers to a listed
 * origin only and adds the pre-flight ones when is_preflight holds.
 */
#include "duskline/server/cors.hpp"

#include <algorithm>

namespace duskline::server {

bool is_preflight(const CorsRequest& r) { return r.method == "OPTIONS" && r.origin && r.request_method; }

bool origin_allowed(const CorsSettings& settings, std::string_view origin) {
  // Whole-string, case-sensitive match: a listed origin with a port or trailing slash added does
  // not match.
  return std::find(settings.allowed_origins.begin(), settings.allowed_origins.end(), origin) !=
         settings.allowed_origins.end();
}

HeaderList cors_headers(const CorsSettings& settings, const CorsRequest& r) {
  HeaderList out;
  if (r.origin && origin_allowed(settings, *r.origin)) {
    out.emplace_back("Access-Control-Allow-Origin", std::string(*r.origin));
    out.emplace_back("Access-Control-Allow-Credentials", "true");
    if (is_preflight(r)) {
      out.emplace_back("Access-Control-Allow-Methods", std::string(*r.request_method));
      if (r.request_headers) out.emplace_back("Access-Control-Allow-Headers", std::string(*r.request_headers));
    }
  }
  // Added for unlisted origins too, so a cache keeps answers to different origins apart.
  out.emplace_back("Vary", "origin, access-control-request-method, access-control-request-headers");
  return out;
}

}  // namespace duskline::server
