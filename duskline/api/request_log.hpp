#pragma once
// The request log around every route: rejected requests (4xx) are logged as
// WARN "duskline HTTP request rejected", failed ones (5xx) as ERROR
// "duskline HTTP request failed", with http_method, http_path (no query),
// http_status and elapsed_ms. Product list and detail requests are product
// loads: "duskline product load started" before and "duskline product load
// completed" after, unless they failed or were rejected. /v1/health is
// never logged. The layer never changes an answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "duskline/api/router.hpp"

namespace duskline::api {

// `/v1/products`, or `/v1/products/<one non-empty segment>`.
bool is_product_load(std::string_view path);

// Whole milliseconds from start to end; 0 when the clock went backwards.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

// Runs `next` inside the log.
boost::asio::awaitable<ApiResponse> log_requests(const ApiRequest& request,
                                                 const std::function<boost::asio::awaitable<ApiResponse>()>& next);

}  // namespace duskline::api
