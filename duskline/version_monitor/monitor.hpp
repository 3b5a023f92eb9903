#pragma once
// The version monitor: every 120 s it looks at every installed product and
// keeps its status honest. It notices new manifests announced by the
// registry (the product's fingerprint), drops modules from an install's
// marker that the registry no longer lists, and decides between up_to_date
// and out_of_date, running a background check when the cheap comparison of
// manifest ids is not enough (a product never checked, a changed
// fingerprint, a missing estimate, or 30 minutes since the last one). It
// skips products with an operation in flight and discards results that the
// product's state has overtaken.
//
// One task owns a VersionMonitor; nothing in it is shared.

#include <chrono>
#include <map>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/operations/patch/context.hpp"
#include "duskline/version_monitor/fingerprint.hpp"
#include "runtime/clock.hpp"

namespace duskline::version_monitor {

inline constexpr std::string_view kTarget = "duskline::version_monitor";
inline constexpr std::chrono::seconds kPollPeriod{120};
inline constexpr std::chrono::seconds kFullCheckInterval{1800};

struct MonitorMemory {
  // When a full check was last decided for the product (the clock's now()).
  std::map<patch_state::ProductId, std::chrono::nanoseconds> last_full_check;
  std::map<patch_state::ProductId, fingerprint::Fingerprint> fingerprints;
};

struct VersionMonitor {
  operations::patch::PatchContext context;
  const runtime::Clock* clock = &runtime::system_clock();
  MonitorMemory memory;
};

// Which products a pass looks at: all, or only those with a state cell.
enum class Products { All, WithState };

// One pass: nothing when the worker is busy; otherwise every product of the
// installs file once (the first root naming it; with WithState only those
// with a state cell), then the memory of products no longer seen forgotten.
// Fails only when the installs file cannot be loaded.
boost::asio::awaitable<errors::AgentResult<void>> poll_once(VersionMonitor& monitor, Products products = Products::All);

// The monitor task: a pass at once and then at start + k * 120 s (ticks
// missed by a long pass fire at once until caught up); a pass that began
// without a registry token runs again, over the products with a state cell,
// as soon as one is stored. A failed
// pass logs DEBUG "version monitor poll error: <chain>". Returns only when
// `stop` is cancelled.
boost::asio::awaitable<void> monitor_loop(operations::patch::PatchContext context, runtime::CancellationToken stop);

}  // namespace duskline::version_monitor
