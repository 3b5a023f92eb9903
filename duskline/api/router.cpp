#include "duskline/api/router.hpp"

namespace duskline::api {
namespace {

// The route table. The /v1 routes and the request-logging middleware around
// each handler are added here together with the API's handlers.
class RouteTable final : public Router {
 public:
  explicit RouteTable(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}

  boost::asio::awaitable<ApiResponse> handle(ApiRequest) override { co_return ApiResponse{404, {}, {}}; }

 private:
  std::shared_ptr<state::AppState> state_;
};

}  // namespace

std::shared_ptr<Router> build_router(std::shared_ptr<state::AppState> state) {
  return std::make_shared<RouteTable>(std::move(state));
}

}  // namespace duskline::api
