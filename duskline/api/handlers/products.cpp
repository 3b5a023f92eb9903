/*
 * Runs the product list and product detail operations and turns their results into JSON answers; a
 * failed operation goes through log_api_error and then into_response instead.
 */
#include "duskline/api/handlers/products.hpp"

#include "duskline/api/error_response.hpp"
#include "duskline/operations/products/detail.hpp"
#include "duskline/operations/products/list.hpp"

namespace duskline::api::handlers {

namespace {
ApiResponse json_answer(std::string body) { return ApiResponse{200, {{"Content-Type", "application/json"}}, std::move(body), {}}; }
}  // namespace

boost::asio::awaitable<ApiResponse> list_products(RouteCall, operations::OperationContext context) {
  auto entries = co_await operations::products::list(std::move(context));
  if (!entries) co_return into_response(log_api_error(std::move(entries.error())));
  // The list arrives as entries and is rendered here; get_product below already receives finished
  // JSON text.
  co_return json_answer(operations::products::list_json(*entries));
}

boost::asio::awaitable<ApiResponse> get_product(RouteCall call, operations::OperationContext context) {
  // The dereference needs a route whose path has {product_id}; dispatch fills it in before calling
  // the handler.
  auto body = co_await operations::products::get_product(std::move(context), *call.product_id);
  if (!body) co_return into_response(log_api_error(std::move(body.error())));
  co_return json_answer(std::move(*body));
}

}  // namespace duskline::api::handlers
