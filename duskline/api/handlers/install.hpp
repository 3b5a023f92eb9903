#pragma once
// POST /v1/install {"product_id","install_root","module_ids","allow_relink"?}:
// records that a product is to be installed in a folder with the chosen
// modules (operations/install) and answers {"product_id","product_slug",
// "install_root","selected_module_ids","selected_module_slugs"}. Refused
// with patcher_busy while one of the product's operations runs (nothing is
// read or written then). After a success the product is marked out of date
// with a new state generation, so its download is estimated afresh.

#include <memory>

#include "duskline/api/route_table.hpp"
#include "duskline/operations/install_root_policy/policy.hpp"
#include "runtime/blocking_pool.hpp"

namespace duskline::state {
class AppState;
}

namespace duskline::api::handlers {

boost::asio::awaitable<ApiResponse> install(RouteCall call, std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool,
                                            operations::install_root_policy::PolicyContext policy);

}  // namespace duskline::api::handlers
