/*
 * Collects the display information on the blocking pool and answers it as JSON. The result has two
 * layers, the outer telling whether the task completed and the inner whether a primary display was
 * found; each failure becomes an internal_error with its own text.
 */
#include "duskline/api/handlers/displays.hpp"

#include "duskline/api/error_response.hpp"
#include "duskline/displays/displays.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> displays(RouteCall, runtime::BlockingPool& pool) {
  auto collected = co_await runtime::run_blocking(pool, runtime::CancellationToken{}, [](const runtime::CancellationToken&) {
    return duskline::displays::collect(*platform::displays::x_display_source());
  });
  using errors::CodedError;
  using errors::ErrorCode;
  // The outer layer has to be tested first: without a completed task there is no inner value for
  // the next test to read.
  if (!collected) {
    const char* text = collected.error().kind == runtime::BlockingErrorKind::Cancelled ? "the display enumeration was cancelled"
                                                                                      : "the display enumeration failed";
    co_return into_response(CodedError{ErrorCode::InternalError, text, std::nullopt});
  }
  if (!*collected) co_return into_response(CodedError{ErrorCode::InternalError, "no primary display found", std::nullopt});
  co_return ApiResponse{200, {{"Content-Type", "application/json"}}, duskline::displays::display_info_json(**collected), {}};
}

}  // namespace duskline::api::handlers
