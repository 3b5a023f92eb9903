/*
 * Wraps the call of a route with log lines chosen by path and final status. The path decides
 * beforehand whether the request is skipped or announced as a product load. Once the answer is
 * there, an error status outranks the product-load line, so at most one line follows each answer.
 */
#include "duskline/api/request_log.hpp"

#include "duskline/api/error_response.hpp"
#include "duskline/api/route_table.hpp"
#include "runtime/log.hpp"

namespace duskline::api {

// "/v1/products/abc" counts; "/v1/products/" and "/v1/products/abc/settings" do not. The method
// plays no part.
bool is_product_load(std::string_view path) {
  if (path == "/v1/products") return true;
  constexpr std::string_view prefix = "/v1/products/";
  if (!path.starts_with(prefix)) return false;
  const auto rest = path.substr(prefix.size());
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  // Without this a negative difference would turn into a huge unsigned number.
  if (end <= start) return 0;
  // Milliseconds of a steady clock cannot overflow 64 bits, so the count is exact.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

boost::asio::awaitable<ApiResponse> log_requests(const ApiRequest& request,
                                                 const std::function<boost::asio::awaitable<ApiResponse>()>& next) {
  using runtime::log::field;
  // A view into request.target that is used again after the co_await, so the caller must keep
  // request alive until this coroutine ends.
  const std::string_view path = target_path(request.target);
  if (path == "/v1/health") co_return co_await next();
  const bool product_load = is_product_load(path);
  if (product_load)
    runtime::log::info(kLogTarget, "duskline product load started",
                       {field("http_method", request.method), field("http_path", path)});
  const auto start = std::chrono::steady_clock::now();
  ApiResponse response = co_await next();
  const std::uint64_t elapsed = elapsed_ms(start, std::chrono::steady_clock::now());
  const unsigned status = response.status;
  auto log = [&](runtime::log::Level level, std::string_view message) {
    runtime::log::event(level, kLogTarget, message,
                        {field("http_method", request.method), field("http_path", path), field("http_status", status),
                         field("elapsed_ms", elapsed)});
  };
  // A status outside 400 to 599 on a path that is no product load logs nothing.
  if (status >= 500 && status <= 599)
    log(runtime::log::Level::Error, "duskline HTTP request failed");
  else if (status >= 400 && status <= 499)
    log(runtime::log::Level::Warn, "duskline HTTP request rejected");
  else if (product_load)
    log(runtime::log::Level::Info, "duskline product load completed");
  co_return response;
}

}  // namespace duskline::api
