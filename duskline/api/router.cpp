#include "duskline/api/router.hpp"

#include "duskline/api/handlers/health.hpp"
#include "duskline/api/request_log.hpp"
#include "duskline/api/route_table.hpp"

namespace duskline::api {
namespace {

class LoggedRouter final : public Router {
 public:
  explicit LoggedRouter(RouteTable table) : table_(std::move(table)) {}

  boost::asio::awaitable<ApiResponse> handle(ApiRequest request, BodySource& body) override {
    co_return co_await log_requests(request, [&]() { return table_.dispatch(request, body); });
  }

 private:
  const RouteTable table_;
};

}  // namespace

std::shared_ptr<Router> build_router(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool) {
  (void)state;
  (void)pool;
  RouteTable table;
  // In registration order; the routes of the other API parts join as they are built.
  table.add("GET", "/v1/health", handlers::health);
  return std::make_shared<LoggedRouter>(std::move(table));
}

}  // namespace duskline::api
