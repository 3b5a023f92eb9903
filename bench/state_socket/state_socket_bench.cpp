// state_socket_bench [seconds]: for 1, 10 and 100 sockets following one
// product, publishes 1,000 states a second into the product's state cell
// and measures, at the client end of each loopback WebSocket, the time from
// a publication to the frame that carries it (p50, p99), the frames
// received, and the most publications newer than a frame when it arrived
// (the loop builds each frame from the newest state, so it never queues
// old ones: the next frame is always current; the peer queues every
// publication behind a slow socket). The peer is the same sockets written by plain Beast code, one frame
// per publication, measured in the same run; the figures are printed with
// their ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "duskline/api/product_state_document.hpp"
#include "duskline/api/ws/state_stream.hpp"
#include "runtime/async/channel.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using duskline::patch_state::ProductState;

// Publications a second. measure spaces them 1000000 / kRate = 1000 microseconds apart and sizes
// its table of times from it.
constexpr int kRate = 1000;

// The sequence number travels inside the progress, where the readers find it again as
// total_bytes_downloaded. The other fields are the same in each state, so a frame can be matched
// to its publication by that number alone.
ProductState state_of(std::uint64_t sequence) {
  ProductState s;
  s.state = duskline::patch_state::ProductStatus::Updating;
  s.progress = duskline::patch_state::ProductProgress{0, 1ull << 30, sequence, 12.5, 1000, 0};
  return s;
}

// Shared between the publishing thread, which appends, and the readers on the io thread, which
// look times up. The mutex guards the vector; newest is atomic and is read without it.
struct Published {
  std::mutex mutex;
  std::vector<Clock::time_point> at;  // by sequence
  std::atomic<std::uint64_t> newest{0};
};

// One per client. Its reader fills it on the io thread, and measure reads it only after that
// thread has been joined.
struct Received {
  std::vector<double> latency_us;
  std::uint64_t frames = 0;
  std::uint64_t most_behind = 0;
};

// The result of one measure call: the percentiles are taken over the latencies of all its sockets
// together, and most_behind is the worst of any socket.
struct Run {
  double p50 = 0, p99 = 0;
  std::uint64_t frames = 0, most_behind = 0;
};

// One server socket and one client socket over loopback.
std::pair<websocket::stream<beast::tcp_stream>, websocket::stream<beast::tcp_stream>> socket_pair(asio::io_context& io,
                                                                                                  tcp::acceptor& acceptor) {
  tcp::socket client_socket(io);
  // This blocking connect returns before accept is called, because the kernel completes
  // connections to a listening socket from its backlog.
  client_socket.connect(acceptor.local_endpoint());
  tcp::socket server_socket = acceptor.accept();
  websocket::stream<beast::tcp_stream> server{beast::tcp_stream(std::move(server_socket))};
  websocket::stream<beast::tcp_stream> client{beast::tcp_stream(std::move(client_socket))};
  // accept and handshake both block until the other side has answered, so on a single thread they
  // would wait for ever. The join must come before the streams are moved out, as the thread holds
  // a reference to server.
  std::thread accept([&server] { server.accept(); });
  client.handshake("127.0.0.1", "/");
  accept.join();
  return {std::move(server), std::move(client)};
}

// Connects all sockets first, then spawns a sender and a reader for each, runs them on one io
// thread and publishes from the calling thread. The coroutines refer to locals of this function,
// so it must not return before the readers have ended and the io thread is joined.
Run measure(int sockets, bool through_loop, double seconds) {
  asio::io_context io;
  // Port 0 lets the system pick a free port; socket_pair asks the acceptor for the one it got.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto cell = std::make_shared<duskline::patch_state::StateCell>(state_of(0));
  Published published;
  // Room for the whole run, so that push_back does not reallocate while it holds the mutex: 3
  // seconds need 3,001 entries and get 3,016.
  published.at.reserve(static_cast<std::size_t>(seconds * kRate) + 16);
  // Entry 0 belongs to the state the cell starts with. It keeps index and sequence equal and gives
  // a frame with sequence 0 a time to look up.
  published.at.push_back(Clock::now());
  std::vector<std::shared_ptr<websocket::stream<beast::tcp_stream>>> servers;
  std::vector<std::shared_ptr<websocket::stream<beast::tcp_stream>>> clients;
  for (int i = 0; i < sockets; ++i) {
    auto [server, client] = socket_pair(io, acceptor);
    servers.push_back(std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(server)));
    clients.push_back(std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(client)));
  }
  runtime::CancellationToken ended;
  std::vector<runtime::async::Channel<std::string>::Sender> peers;
  // Sized once and never grown, because each reader keeps a reference to its element.
  std::vector<Received> received(static_cast<std::size_t>(sockets));
  std::atomic<int> readers_done{0};
  for (int i = 0; i < sockets; ++i) {
    auto server = servers[static_cast<std::size_t>(i)];
    server->text(true);
    // Takes the frame by value, so the bytes stay alive in the coroutine until the write has
    // finished. A failed write gives false instead of an exception.
    auto send = [server](std::string frame) -> asio::awaitable<bool> {
      boost::system::error_code ec;
      co_await server->async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    };
    if (through_loop) {
      duskline::api::ws::StreamHooks hooks;
      hooks.send = send;
      hooks.sync = []() -> asio::awaitable<void> { co_return; };
      asio::co_spawn(io, duskline::api::ws::stream_states(cell, hooks, ended), asio::detached);
    } else {
      // The peer: every publication queued and written in order.
      auto [tx, rx] = runtime::async::Channel<std::string>::make(1u << 20);
      peers.push_back(tx);
      // The first frame is built here, before publishing starts, so it carries sequence 0. Each
      // write is awaited before the next begins, as Beast allows only one write at a time on a
      // stream.
      asio::co_spawn(io, [rx = std::move(rx), send, first = duskline::api::product_state_json(cell->get())]() mutable -> asio::awaitable<void> {
        if (!co_await send(first)) co_return;
        while (auto frame = co_await rx.recv())
          if (!co_await send(std::move(*frame))) co_return;
      }, asio::detached);
    }
    auto client = clients[static_cast<std::size_t>(i)];
    auto& mine = received[static_cast<std::size_t>(i)];
    // The reader takes frames until a read fails, which is also how closing the sockets ends it,
    // and then counts itself in readers_done.
    asio::co_spawn(io, [client, &mine, &published, &readers_done]() -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      for (;;) {
        boost::system::error_code ec;
        co_await client->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // Taken before the JSON is parsed, so that parsing does not count in this frame's latency.
        const auto now = Clock::now();
        const auto doc = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
        // async_read appends to the buffer, so without this the next parse would find two
        // documents in a row.
        buffer.consume(buffer.size());
        const auto sequence = doc["progress"]["total_bytes_downloaded"].get<std::uint64_t>();
        Clock::time_point at;
        {
          std::lock_guard lock(published.mutex);
          at = published.at[sequence];
        }
        ++mine.frames;
        mine.latency_us.push_back(std::chrono::duration<double, std::micro>(now - at).count());
        // A frame with sequence 40 that arrives when newest is 43 is 3 behind. newest is never
        // below the sequence of a frame, so the unsigned subtraction cannot wrap.
        mine.most_behind = std::max(mine.most_behind, published.newest.load() - sequence);
      }
      ++readers_done;
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  // Started after the coroutines are spawned, since run() returns as soon as it has no work.
  threads.emplace_back([&io] { io.run(); });  // one thread: the streams need no strands

  const auto total = static_cast<std::uint64_t>(seconds * kRate);
  const auto start = Clock::now();
  for (std::uint64_t sequence = 1; sequence <= total; ++sequence) {
    // Waits for a fixed time counted from start, so delays do not add up: sequence 250 is due
    // 250,000 microseconds after start. After a stall the overdue publications go out without a
    // pause.
    std::this_thread::sleep_until(start + std::chrono::microseconds(sequence * 1000000 / kRate));
    {
      // The time and newest are stored before the state is handed out, because a reader may look
      // both up as soon as the frame arrives.
      std::lock_guard lock(published.mutex);
      published.at.push_back(Clock::now());
    }
    published.newest = sequence;
    if (through_loop) {
      cell->set(state_of(sequence));
    } else {
      // Built after the time was taken, so making the JSON counts in the peer's latency.
      const auto frame = duskline::api::product_state_json(state_of(sequence));
      for (const auto& peer : peers) peer.try_send(frame);
    }
  }
  // Gives frames still under way 200 ms to arrive before the sockets close.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ended.cancel();
  peers.clear();
  // Posted, because the io thread is using the streams and they may not be touched from two
  // threads at once. Closing the TCP layer skips the WebSocket close handshake and makes the
  // clients' reads fail.
  asio::post(io, [&] {
    for (auto& s : servers) beast::get_lowest_layer(*s).close();
  });
  while (readers_done.load() < sockets) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Makes run() return even if a coroutine is still waiting for something.
  io.stop();
  for (auto& t : threads) t.join();

  std::vector<double> all;
  Run run;
  for (const auto& r : received) {
    all.insert(all.end(), r.latency_us.begin(), r.latency_us.end());
    run.frames += r.frames;
    run.most_behind = std::max(run.most_behind, r.most_behind);
  }
  std::sort(all.begin(), all.end());
  // With 1,000 latencies p50 is element 500 and p99 element 990 of the sorted list; with one, both
  // are element 0. With none, both stay 0.
  if (!all.empty()) {
    run.p50 = all[all.size() / 2];
    run.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::printf("%8s %10s %10s %12s %10s | %10s %10s %12s | %8s\n", "sockets", "p50 us", "p99 us", "frames", "behind", "peer p50",
              "peer p99", "peer frames", "p50 x");
  // The two runs of a row follow one another, each with its own sockets and io_context, so they do
  // not compete for the machine.
  for (const int sockets : {1, 10, 100}) {
    const auto loop = measure(sockets, true, seconds);
    const auto peer = measure(sockets, false, seconds);
    // The last column is the loop's p50 over the peer's: 150 against 300 microseconds prints 0.50,
    // and less than 1 means the loop is faster. It prints 0 when the peer has no p50 to divide by.
    std::printf("%8d %10.0f %10.0f %12llu %10llu | %10.0f %10.0f %12llu | %8.2f\n", sockets, loop.p50, loop.p99,
                static_cast<unsigned long long>(loop.frames), static_cast<unsigned long long>(loop.most_behind), peer.p50, peer.p99,
                static_cast<unsigned long long>(peer.frames), peer.p50 > 0 ? loop.p50 / peer.p50 : 0.0);
  }
  return 0;
}
