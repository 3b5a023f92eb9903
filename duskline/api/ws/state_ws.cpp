/*
 * Checks an upgrade request while it is still plain HTTP, then answers with a handler that owns
 * the connection from there on. The handler completes the handshake, brings the product's state up
 * to date and runs two coroutines over one shared socket: a detached reader and the sending loop
 * of stream_states. Both hold the token `ended`; the side that finishes first cancels it, and the
 * sender's exit also closes the socket under the reader.
 */
#include "duskline/api/ws/state_ws.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "duskline/api/ws/state_stream.hpp"
#include "duskline/game_launcher/running_game.hpp"
#include "duskline/startup_seed/startup_seed.hpp"
#include "runtime/ascii.hpp"

namespace duskline::api::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Socket = websocket::stream<beast::tcp_stream>;

namespace {

// Walks a comma-separated header value, ignoring case and surrounding blanks. For "keep-alive,
// Upgrade" and "upgrade", the first item fails, 11 characters are dropped, and " Upgrade" matches
// once trimmed. Without a comma, substr takes all that is left, so the last item is compared
// before the answer is false.
bool has_token(std::string_view list, std::string_view token) {
  while (true) {
    const auto comma = list.find(',');
    if (runtime::ascii::equals_ci(runtime::ascii::trim_blanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Reads and drops what the client sends; Beast answers pings and a close
// frame while a read is pending. Fires `ended` when the reading stops.
asio::awaitable<void> read_loop(std::shared_ptr<Socket> socket, runtime::CancellationToken ended) {
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    co_await socket->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // async_read appends to the buffer, so without this dropped messages would pile up for as long
    // as the socket lives.
    buffer.consume(buffer.size());
  }
  ended.cancel();
}

asio::awaitable<void> run_socket(UpgradedConnection connection, handlers::PatchStarter starter, runtime::Uuid product_id) {
  // Shared because the detached reader and a posted cancel may still hold the socket after this
  // coroutine has ended.
  auto socket = std::make_shared<Socket>(std::move(connection.stream));
  // The WebSocket layer brings its own timeouts; the TCP stream's timer has to be off or it could
  // end a long-lived socket.
  beast::get_lowest_layer(*socket).expires_never();
  socket->read_message_max(kMaxIncomingMessage);
  // The handshake and the closing get 30 seconds each. There is no idle limit and no keep-alive
  // ping, since a product's state may stay unchanged for long.
  socket->set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  socket->set_option(websocket::permessage_deflate{});  // no compression offered back
  socket->set_option(websocket::stream_base::decorator([protocol = connection.subprotocol](websocket::response_type& res) {
    if (!protocol.empty()) res.set(beast::http::field::sec_websocket_protocol, protocol);
  }));
  // The server's shutdown ends the socket too.
  runtime::CancellationToken ended = connection.stopping.child();
  boost::system::error_code ec;
  // The request head is already off the stream, so the handshake is completed from it instead of
  // reading a request again.
  co_await socket->async_accept(connection.head, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  // A client that stopped reading cannot hold the shutdown up: the socket's
  // pending operations are cancelled.
  const auto closer = connection.stopping.on_cancel([socket] {
    // Posted so that the cancel runs on the socket's executor, whichever thread fires the token; a
    // Beast stream must not be used by several threads at once.
    asio::post(socket->get_executor(), [socket] { beast::get_lowest_layer(*socket).cancel(); });
  });

  const auto& context = starter.context;
  // Both steps end before stream_states takes its snapshot, so the first frame can show what they
  // changed.
  co_await startup_seed::run(context, product_id);
  co_await game_launcher::is_game_running(context.state, *context.pool, product_id);
  auto cell = context.state->patch_state->channel(product_id.bytes);

  // Beast allows one read and one write to be pending together, so the reader can run beside the
  // sender without a lock.
  asio::co_spawn(socket->get_executor(), read_loop(socket, ended), asio::detached);
  StreamHooks hooks;
  hooks.send = [socket](std::string frame) -> asio::awaitable<bool> {
    boost::system::error_code write_error;
    socket->text(true);
    // `frame` is a parameter of this coroutine and so outlives the write that points into it. The
    // loop awaits each send before the next, which keeps to Beast's limit of one write at a time.
    co_await socket->async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, write_error));
    co_return !write_error;
  };
  hooks.sync = [state = context.state, pool = context.pool, product_id]() -> asio::awaitable<void> {
    co_await game_launcher::sync_game_running(state, *pool, product_id);
  };
  co_await stream_states(std::move(cell), std::move(hooks), ended);
  // Dropped without a close frame; the read loop ends on the closed socket.
  ended.cancel();
  beast::get_lowest_layer(*socket).socket().close(ec);
}

}  // namespace

// Nothing means that the upgrade may go ahead. The first check that fails decides the answer: 405
// for the method, 400 for a header. The key is only tested for presence here.
std::optional<ApiResponse> upgrade_refusal(const ApiRequest& request) {
  if (request.method != "GET") return plain_text(405, "Request method must be `GET`");
  const auto connection = request.header("connection");
  if (!connection || !has_token(*connection, "upgrade")) return plain_text(400, "Connection header did not include 'upgrade'");
  const auto upgrade = request.header("upgrade");
  if (!upgrade || !runtime::ascii::equals_ci(runtime::ascii::trim_blanks(*upgrade), "websocket"))
    return plain_text(400, "`Upgrade` header did not include 'websocket'");
  const auto version = request.header("sec-websocket-version");
  if (!version || runtime::ascii::trim_blanks(*version) != "13")
    return plain_text(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!request.header("sec-websocket-key")) return plain_text(400, "`Sec-WebSocket-Key` header missing");
  return std::nullopt;
}

asio::awaitable<ApiResponse> state_ws(RouteCall call, const handlers::PatchStarter& starter) {
  if (auto refusal = upgrade_refusal(call.request)) co_return std::move(*refusal);
  ApiResponse answer;
  answer.status = 101;
  // The handler runs after this coroutine has returned, so it keeps its own copies of the starter
  // and the id. The route must have filled in product_id, which is dereferenced unchecked.
  answer.upgrade = [starter, product_id = *call.product_id](UpgradedConnection connection) {
    return run_socket(std::move(connection), starter, product_id);
  };
  co_return answer;
}

}  // namespace duskline::api::ws
