#include "duskline/patcher_worker/preemption.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace duskline::patcher_worker {

using errors::AgentError;

namespace {

boost::asio::awaitable<void> pause_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<PatchReply> send_command(const PatcherWorker& worker, PatchRequestParameters parameters,
                                                const RequestHandle& request) {
  auto [tx, rx] = runtime::async::OneShot<PatchReply>::make();
  auto accepted = run_unless_cancelled(request, worker, PatchCommand{std::move(parameters), request.lifecycle(), std::move(tx)});
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  auto reply = co_await rx.receive();
  if (!reply) co_return std::unexpected(AgentError::message("patcher worker closed"));
  co_return std::move(*reply);
}

boost::asio::awaitable<void> preempt_and_wait(const PatcherWorker& worker) {
  for (;;) {
    const bool preempted = worker.preempt_background();
    const auto current = worker.current_operation();
    if (!preempted && !(current && current->kind == WorkerOperationKind::BackgroundDownload)) co_return;
    co_await pause_for(kPreemptionPoll);
  }
}

boost::asio::awaitable<void> wait_until_idle(const PatcherWorker& worker) {
  for (;;) {
    auto waiter = worker.shared()->idle.register_waiter();
    if (!worker.busy_flag()) co_return;
    co_await waiter.wait();
  }
}

}  // namespace duskline::patcher_worker
