#pragma once
// The API's router: the place where the /v1 routes, their handlers and the
// request-logging middleware plug in. The routes themselves are built with
// the API; until then the table is empty and every path is unknown (404 with
// an empty body, the router's own rule).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace duskline::state {
class AppState;
}

namespace duskline::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ApiRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
};

struct ApiResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
};

// Shared by the server's connections; handle() may run on any worker thread.
class Router {
 public:
  virtual ~Router() = default;
  virtual boost::asio::awaitable<ApiResponse> handle(ApiRequest request) = 0;
};

// The router over the shared state.
std::shared_ptr<Router> build_router(std::shared_ptr<state::AppState> state);

}  // namespace duskline::api
