#include "duskline/version_monitor/monitor.hpp"

#include <optional>
#include <set>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/registry_client/token_gate.hpp"
#include "duskline/state/installs_file.hpp"
#include "duskline/version_monitor/product_check.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"
#include "runtime/log.hpp"

namespace duskline::version_monitor {

namespace lg = runtime::log;
using patch_state::ProductStatus;

boost::asio::awaitable<errors::AgentResult<void>> poll_once(VersionMonitor& monitor, Products products) {
  lg::Span span(lg::Level::Info, kTarget, "poll_once");
  auto& context = monitor.context;
  auto& state = *context.state;
  if (state.patcher_worker.is_busy()) co_return errors::AgentResult<void>{};

  const state::InstallsAccess access{{context.pool, context.files}, &state.install_files_lock, platform::paths::native_flavour()};
  auto roots = co_await state::load_installs(access, state::installs_file_path(state.data_root));
  if (!roots) co_return std::unexpected(std::move(roots.error()));

  std::set<patch_state::ProductId> seen;
  const install_metadata::FileAccess files{context.pool, context.files};
  for (const auto& root : *roots) {
    auto marker = co_await install_metadata::load_install_metadata_file(files, install_metadata::marker_path(root));
    if (!marker || !*marker) continue;
    const auto product = (*marker)->product_id.bytes;
    if (!seen.insert(product).second) continue;
    product_check::ProductInputs in{(*marker)->product_id, root, std::move(**marker), ProductStatus::OutOfDate, false, false};
    if (state.patch_state->find_channel(product)) {
      const auto snapshot = state.patch_state->snapshot(product);
      if (patch_state::is_active(snapshot.state) || snapshot.state == ProductStatus::Paused) continue;
      in.current = snapshot.state;
      in.has_state = true;
      in.needs_estimate = snapshot.state == ProductStatus::OutOfDate && !snapshot.error && !snapshot.download_estimate;
    } else if (products == Products::WithState) {
      continue;
    }
    // A product without a state may be getting its first one from the
    // start-up seeding, whose own check of the install is then running or
    // about to: the two take turns. Run side by side, whichever check found
    // the patcher busy fell back to "up to date" and could make the first
    // state, dropping what the other check found (a missing file, say). A
    // state the seeding made meanwhile comes from its own check, which also
    // started what its estimate needs: the next pass looks at it.
    std::optional<runtime::async::AsyncMutex::Guard> seeding;
    if (!in.has_state) {
      seeding = co_await state.seed_lock(in.product_id.to_string())->lock();
      if (state.patch_state->find_channel(product)) continue;
    }
    co_await product_check::check_product(monitor, std::move(in));
  }
  std::erase_if(monitor.memory.last_full_check, [&](const auto& entry) { return !seen.contains(entry.first); });
  std::erase_if(monitor.memory.fingerprints, [&](const auto& entry) { return !seen.contains(entry.first); });
  co_return errors::AgentResult<void>{};
}

boost::asio::awaitable<void> monitor_loop(operations::patch::PatchContext context, runtime::CancellationToken stop) {
  lg::Span span(lg::Level::Info, kTarget, "monitor_loop");
  const auto executor = co_await boost::asio::this_coro::executor;
  auto& token_slot = *context.state->registry_token;
  VersionMonitor monitor{std::move(context), &runtime::system_clock(), {}};
  auto deadline = std::chrono::steady_clock::now();
  auto products = Products::All;
  while (!stop.is_cancelled()) {
    auto token_stored = token_slot.store_waiter();
    const bool without_token = registry_client::only_white_space(token_slot.read());
    if (auto polled = co_await poll_once(monitor, std::exchange(products, Products::All)); !polled)
      lg::debug(kTarget, "version monitor poll error: " + polled.error().alternate());
    // Fixed deadlines: a pass that overran lets the missed ticks fire at
    // once, one after another, until the schedule has caught up.
    deadline += kPollPeriod;
    if (!without_token) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left > std::chrono::steady_clock::duration::zero() && !co_await runtime::async::sleep_for(left, stop)) break;
      continue;
    }
    // The agent starts before the launcher hands it the registry token, so
    // a pass without one reached no registry: it runs again once the token
    // is there rather than leaving the statuses clients show stale until the
    // next tick. That pass leaves products without a state to the start-up
    // seed of the client that first asks for them, so the two do not race
    // for the worker. The schedule stays start + k * 120 s.
    const runtime::async::DeadlineToken tick(executor, stop, deadline);
    if (co_await token_stored.wait(tick.token()) != runtime::async::Wake::Cancelled) {
      deadline -= kPollPeriod;
      products = Products::WithState;
    }
  }
}

}  // namespace duskline::version_monitor
