/*
 * Registers the /v1 routes and wraps them in a router that passes each request through the request
 * log and on to the table. Apart from the health route, each entry is a small closure binding what
 * its handler needs: shared state, blocking pool, operation context or patch starter. The closures
 * live in the table and the table in the router, and handlers may hold references into them, so
 * the router has to outlive the requests it is serving.
 */
#include "duskline/api/router.hpp"

#include "duskline/api/handlers/available_disk_space.hpp"
#include "duskline/api/handlers/background.hpp"
#include "duskline/api/handlers/check.hpp"
#include "duskline/api/handlers/clear_cache.hpp"
#include "duskline/api/handlers/displays.hpp"
#include "duskline/api/handlers/health.hpp"
#include "duskline/api/handlers/install.hpp"
#include "duskline/api/handlers/launch.hpp"
#include "duskline/api/handlers/modules.hpp"
#include "duskline/api/handlers/products.hpp"
#include "duskline/api/handlers/patch.hpp"
#include "duskline/api/handlers/set_registry_token.hpp"
#include "duskline/api/handlers/settings.hpp"
#include "duskline/api/request_log.hpp"
#include "duskline/api/route_table.hpp"
#include "duskline/api/ws/state_ws.hpp"
#include "platform/environment.hpp"

namespace duskline::api {
namespace {

class LoggedRouter final : public Router {
 public:
  explicit LoggedRouter(RouteTable table) : table_(std::move(table)) {}

  boost::asio::awaitable<ApiResponse> handle(ApiRequest request, BodySource& body) override {
    // The lambda refers to request, a by-value parameter in this coroutine's frame; awaiting here
    // keeps that frame alive until the logged route has finished.
    co_return co_await log_requests(request, [&]() { return table_.dispatch(request, body); });
  }

 private:
  // Const after construction: dispatch only reads it, so requests on several threads share it
  // without a lock.
  const RouteTable table_;
};

}  // namespace

std::shared_ptr<Router> build_router(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool) {
  // No two entries share both method and path layout, so their order never changes which handler
  // answers.
  RouteTable table;
  // In registration order; the routes of the other API parts join as they are built.
  table.add("GET", "/v1/health", handlers::health);
  // The handler takes the shared_ptr by reference and so reads the copy held by this closure.
  table.add("POST", "/v1/auth", [state](RouteCall call) { return handlers::set_registry_token(call, state); });
  // The pool is captured by reference here and passed as a pointer further down; it must outlive
  // the router.
  table.add("GET", "/v1/displays", [&pool](RouteCall call) { return handlers::displays(call, pool); });
  table.add("POST", "/v1/available-disk-space",
            [&pool](RouteCall call) { return handlers::available_disk_space(call, pool); });
  // The policy is worked out once, at registration, and stays with the closure, so each install
  // request uses the same one.
  table.add("POST", "/v1/install", [state, &pool, policy = operations::install_root_policy::host_policy(platform::process_environment())](
                                       RouteCall call) { return handlers::install(call, state, pool, policy); });
  // Copied into each closure that names it. list_products, get_product and the settings handlers
  // take it by value, so each request there has a copy of its own to move from.
  const operations::OperationContext products{state, &pool, &platform::posix_file_system(), platform::process_environment()};
  table.add("GET", "/v1/products", [products](RouteCall call) { return handlers::list_products(call, products); });
  table.add("GET", "/v1/products/{product_id}", [products](RouteCall call) { return handlers::get_product(call, products); });
  table.add("POST", "/v1/modules/add", [products](RouteCall call) { return handlers::add_modules(call, products); });
  table.add("POST", "/v1/modules/remove", [products](RouteCall call) { return handlers::remove_modules(call, products); });
  table.add("POST", "/v1/modules/replace", [products](RouteCall call) { return handlers::replace_modules(call, products); });
  table.add("GET", "/v1/products/{product_id}/settings", [products](RouteCall call) { return handlers::get_settings(call, products); });
  table.add("PATCH", "/v1/products/{product_id}/settings", [products](RouteCall call) { return handlers::patch_settings(call, products); });
  table.add("PUT", "/v1/products/{product_id}/settings", [products](RouteCall call) { return handlers::put_settings(call, products); });
  // One starter serves the patch, check and launch routes; the shared_ptr in their closures keeps
  // it alive while the handlers are given a plain reference.
  auto starter = std::make_shared<handlers::PatchStarter>(handlers::PatchStarter{
      {state, &pool, &platform::posix_file_system()}, handlers::patch_request::product_dependency_step()});
  table.add("PUT", "/v1/patch/{product_id}", [starter](RouteCall call) { return handlers::start_patch(call, *starter); });
  table.add("DELETE", "/v1/patch/{product_id}", [starter](RouteCall call) { return handlers::cancel_patch(call, *starter); });
  table.add("GET", "/v1/patch/{product_id}/state", [starter](RouteCall call) { return handlers::patch_state(call, *starter); });
  table.add("GET", "/v1/patch/{product_id}/state/ws", [starter](RouteCall call) { return ws::state_ws(call, *starter); });
  table.add("DELETE", "/v1/patch/{product_id}/background",
            [state](RouteCall call) { return handlers::pause_background(call, state); });
  table.add("PUT", "/v1/patch/{product_id}/background",
            [state](RouteCall call) { return handlers::resume_background(call, state); });
  table.add("POST", "/v1/check", [starter](RouteCall call) { return handlers::check(call, *starter); });
  table.add("POST", "/v1/launch/{product_id}", [starter](RouteCall call) { return handlers::launch(call, *starter); });
  table.add("POST", "/v1/products/{product_id}/clear_cache", [products](RouteCall call) { return handlers::clear_cache(call, products); });
  return std::make_shared<LoggedRouter>(std::move(table));
}

}  // namespace duskline::api
