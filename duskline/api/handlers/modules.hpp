#pragma once
// POST /v1/modules/add, /v1/modules/remove and /v1/modules/replace
// {"product_id","module_ids"}: change an installed product's module
// selection (operations/modules/update_selection) and answer
// {"product_id","product_slug","selected_module_ids"}. Refused with
// patcher_busy while one of the product's operations runs (nothing is read
// or written then; the refusal is not logged as an agent error). After a
// success the product is marked out of date with a new state generation and
// the download-estimate backfill is started for it.

#include "duskline/api/route_table.hpp"
#include "duskline/operations/modules/update_selection.hpp"
#include "duskline/operations/operation_context.hpp"

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> update_modules(RouteCall call, operations::OperationContext context,
                                                   operations::modules::ModuleSelectionChange change);

inline boost::asio::awaitable<ApiResponse> add_modules(RouteCall call, operations::OperationContext context) {
  return update_modules(call, std::move(context), operations::modules::ModuleSelectionChange::Add);
}
inline boost::asio::awaitable<ApiResponse> remove_modules(RouteCall call, operations::OperationContext context) {
  return update_modules(call, std::move(context), operations::modules::ModuleSelectionChange::Remove);
}
inline boost::asio::awaitable<ApiResponse> replace_modules(RouteCall call, operations::OperationContext context) {
  return update_modules(call, std::move(context), operations::modules::ModuleSelectionChange::Replace);
}

}  // namespace duskline::api::handlers
