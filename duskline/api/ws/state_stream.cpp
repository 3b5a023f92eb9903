/*
 * Sends one frame from a snapshot, then loops, choosing on each turn between stopping, running a
 * due sync and waiting for a change past `seen`, the version sent last. A change published during
 * a send or a sync is picked up by the next wait.
 */
#include "duskline/api/ws/state_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include "duskline/api/product_state_document.hpp"
#include "runtime/async/deadline.hpp"

namespace duskline::api::ws {

boost::asio::awaitable<void> stream_states(std::shared_ptr<patch_state::StateCell> cell, StreamHooks hooks,
                                           runtime::CancellationToken ended) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto [first, seen] = cell->snapshot();
  if (!co_await hooks.send(product_state_json(first))) co_return;
  TickSchedule ticks(hooks.now(), hooks.period);
  for (;;) {
    if (ended.is_cancelled()) co_return;
    if (ticks.due(hooks.now())) {
      // Taken before the sync, so the period runs from its start: begun at 12 s, the next is due
      // at 17 s.
      ticks.taken(hooks.now());
      co_await hooks.sync();
      continue;
    }
    std::optional<std::pair<patch_state::ProductState, std::uint64_t>> next;
    {
      // "State changed or tick due": the wait's token also fires at the tick.
      runtime::async::DeadlineToken wait(executor, ended, ticks.next());
      next = co_await cell->changed(seen, wait.token());
    }
    // An empty result sends nothing; the top of the loop tests `ended` and the tick again.
    if (!next) continue;
    seen = next->second;
    if (!co_await hooks.send(product_state_json(next->first))) co_return;
  }
}

}  // namespace duskline::api::ws
