#pragma once
// POST /v1/products/{product_id}/clear_cache (operations/maintenance):
// wipes the product's cache folders and answers {"success":true}. The
// running-game refusal is answered without the API error log line; every
// other failure goes through it.

#include "duskline/api/route_table.hpp"
#include "duskline/operations/maintenance/clear_cache.hpp"
#include "duskline/operations/operation_context.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> clear_cache(RouteCall call, operations::OperationContext context);

}  // namespace duskline::api::handlers
