// The worker's loop on the asynchronous runtime. Waiting happens on a timer
// of the worker's strand; the channel's waker cancels that timer through the
// same strand, so a record offered between the check and the wait is never
// missed. Posting (blocking HTTP) runs on the blocking pool.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "duskline/remote_logs/worker.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::remote_logs {
namespace asio = boost::asio;

namespace {

asio::awaitable<void> worker_loop(std::shared_ptr<asio::steady_timer> timer, runtime::BlockingPool& pool,
                                  std::shared_ptr<RemoteLogWorker> worker, runtime::CancellationToken token) {
  using clock = std::chrono::steady_clock;
  auto next_tick = clock::now();
  auto step = [&](auto fn) -> asio::awaitable<bool> {
    auto r = co_await runtime::run_blocking(pool, token, [&worker, fn](const runtime::CancellationToken&) { fn(*worker); });
    co_return r.has_value();
  };
  while (!token.is_cancelled()) {
    if (clock::now() >= next_tick) {
      if (!co_await step([](RemoteLogWorker& w) { w.on_tick(); })) co_return;
      next_tick = clock::now() + kTickInterval;  // a late tick is not made up
      continue;
    }
    if (worker->channel().closed_and_empty()) break;
    if (worker->channel().size() > 0) {
      if (!co_await step([](RemoteLogWorker& w) { w.on_records(); })) co_return;
      continue;
    }
    timer->expires_at(next_tick);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  worker->channel().set_waker(nullptr);
  if (!token.is_cancelled()) co_await step([](RemoteLogWorker& w) { w.final_drain(); });
}

}  // namespace

void spawn_remote_log_worker(asio::any_io_executor executor, runtime::BlockingPool& pool,
                             std::shared_ptr<RemoteLogWorker> worker, runtime::CancellationToken token) {
  auto strand = asio::make_strand(executor);
  auto timer = std::make_shared<asio::steady_timer>(strand);
  // Only a weak reference: the waker lives in the channel, which may outlive
  // the runtime (the installed facility stays to the end of the process).
  worker->channel().set_waker([weak = std::weak_ptr(timer)] {
    if (auto t = weak.lock()) {
      asio::post(t->get_executor(), [weak] {
        if (auto t2 = weak.lock()) t2->cancel();
      });
    }
  });
  asio::co_spawn(strand, worker_loop(timer, pool, std::move(worker), std::move(token)), asio::detached);
}

}  // namespace duskline::remote_logs
