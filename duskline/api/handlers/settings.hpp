#pragma once
// GET, PATCH and PUT /v1/products/{product_id}/settings
// (operations/settings): the game settings and deletion exceptions of a
// product. GET reads `file` from the query (a query that names it twice is
// answered 400 in plain text, "Failed to deserialize query string: " and
// the reader's text); PATCH and PUT take {"values","file","deletion_exceptions"}.

#include "duskline/api/route_table.hpp"
#include "duskline/operations/operation_context.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> get_settings(RouteCall call, operations::OperationContext context);
boost::asio::awaitable<ApiResponse> patch_settings(RouteCall call, operations::OperationContext context);
boost::asio::awaitable<ApiResponse> put_settings(RouteCall call, operations::OperationContext context);

}  // namespace duskline::api::handlers
