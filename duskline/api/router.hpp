#pragma once
// The seam between the loopback listener and the API. The listener reads a
// request's head, runs the Host and token checks and the cross-origin layer,
// then hands the head to the Router together with a BodySource: the body is
// read only when the chosen route asks for it, so a request that is answered
// without its body (an unknown path, a wrong content type) never makes the
// agent buffer what the client sends. A body left unread closes the
// connection after the answer, so unread bytes are never taken for a request.
//
// A route that takes over the connection (the WebSocket) answers with an
// `upgrade` instead of a body: the listener then hands it the stream, the
// bytes it has already buffered and the request head, and waits for the
// route's task only at shutdown.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "runtime/cancellation.hpp"

namespace duskline::state {
class AppState;
}
namespace runtime {
class BlockingPool;
}

namespace duskline::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Why a body could not be read.
struct BodyError {
  bool too_large = false;  // over the limit the route asked for
  std::string reason;      // the reader's words
};

// The request body, read on demand. One read per request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body (chunked too), refusing more than `limit` bytes.
  virtual boost::asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t limit) = 0;
};

struct ApiRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;  // in arrival order, names as sent

  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// What a route that takes the connection over receives.
struct UpgradedConnection {
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;  // bytes read past the head
  boost::beast::http::request<boost::beast::http::empty_body> head;
  // The offered subprotocol that carried the launcher's token, for the
  // answer to name (a browser fails a handshake that names none).
  std::string subprotocol;
  // Fired when the server shuts down: the connection is to end, and the
  // server waits for its task before it returns.
  runtime::CancellationToken stopping;
};
using UpgradeHandler = std::function<boost::asio::awaitable<void>(UpgradedConnection)>;

struct ApiResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // Set by a route that takes over the connection; the status and headers
  // above are then not sent by the listener.
  UpgradeHandler upgrade;
};

// Shared by the server's connections; handle() may run on any worker thread.
class Router {
 public:
  virtual ~Router() = default;
  virtual boost::asio::awaitable<ApiResponse> handle(ApiRequest request, BodySource& body) = 0;
};

// The /v1 route table over the shared state, behind the request log. The
// blocking pool runs the routes' file-system and device queries.
std::shared_ptr<Router> build_router(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool);

}  // namespace duskline::api
