// Serves the launcher's embedded asset table over HTTP on 127.0.0.1, with the
// answers of the real EmbeddedAssetTable::serve (content type, the page
// policy with its hashes and nonces), so a browser sees what the launcher's
// windows see.
//
//   asset_serve [--port N] [--port-file FILE]
// Port 0 (the default) takes a free port; the chosen port is written to the
// port file once the server listens. Runs until it is stopped by a signal.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "launcher/context/application_context.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// The request target's path: query and fragment are not part of the key.
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

asio::awaitable<void> session(tcp::socket socket, const orvalinde_launcher::EmbeddedAssetTable& assets) {
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request<http::empty_body> request;
      co_await http::async_read(socket, buffer, request, asio::use_awaitable);
      http::response<http::string_body> response;
      response.version(request.version());
      response.keep_alive(request.keep_alive());
      response.set(http::field::cache_control, "no-store");
      if (request.method() != http::verb::get && request.method() != http::verb::head) {
        response.result(http::status::method_not_allowed);
      } else {
        auto served = assets.serve(path_of(std::string_view(request.target().data(), request.target().size())));
        response.result(static_cast<http::status>(served.status));
        response.set(http::field::content_type, served.content_type);
        if (served.policy) response.set("Content-Security-Policy", *served.policy);
        if (request.method() == http::verb::get) response.body() = std::move(served.body);
      }
      response.prepare_payload();
      co_await http::async_write(socket, response, asio::use_awaitable);
      if (!request.keep_alive()) break;
    }
  } catch (const boost::system::system_error&) {
    // The browser closed the connection or sent something unreadable.
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, const orvalinde_launcher::EmbeddedAssetTable& assets) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), assets), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Serves the launcher's embedded asset table on 127.0.0.1"};
  unsigned short port = 0;
  std::string port_file;
  app.add_option("--port", port, "port to listen on (0: a free one)");
  app.add_option("--port-file", port_file, "file the chosen port is written to");
  CLI11_PARSE(app, argc, argv);

  const auto context = orvalinde_launcher::context();
  asio::io_context io;
  tcp::acceptor acceptor(io);
  try {
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind({asio::ip::address_v4::loopback(), port});
    acceptor.listen();
  } catch (const boost::system::system_error& error) {
    std::fprintf(stderr, "asset_serve failed\ncannot listen on 127.0.0.1:%u: %s\n", port, error.what());
    return 1;
  }
  const auto chosen = acceptor.local_endpoint().port();
  if (!port_file.empty()) {
    // Written to a sibling and renamed, so a reader never sees half a number.
    const auto partial = port_file + ".partial";
    std::ofstream(partial) << chosen << '\n';
    if (std::rename(partial.c_str(), port_file.c_str()) != 0) {
      std::fprintf(stderr, "asset_serve failed\ncannot write the port file %s\n", port_file.c_str());
      return 1;
    }
  }
  std::printf("asset_serve listening on http://127.0.0.1:%u/\n", chosen);
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, listen(acceptor, context.assets), asio::detached);
  io.run();
  return 0;
}
