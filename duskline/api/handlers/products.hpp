#pragma once
// GET /v1/products (operations/products/list) and GET
// /v1/products/{product_id} (operations/products/detail): the registry's
// catalogue and one product's detail, merged with this machine's installs.
// Failures are answered as coded errors (logged once when they carry no
// code of their own).

#include <memory>

#include "duskline/api/route_table.hpp"
#include "duskline/operations/operation_context.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> list_products(RouteCall call, operations::OperationContext context);
boost::asio::awaitable<ApiResponse> get_product(RouteCall call, operations::OperationContext context);

}  // namespace duskline::api::handlers
