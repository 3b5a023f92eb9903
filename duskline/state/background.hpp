#pragma once
// The coordination structures of the background downloads, shared by the
// supervisor and the routes that pause, resume and launch. Every map and set
// has its own short lock, never held across a wait; all start empty.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "runtime/async/async_mutex.hpp"
#include "runtime/async/notify.hpp"
#include "runtime/uuid.hpp"

namespace duskline::state {

// A value guarded by its own lock.
template <class T>
class Guarded {
 public:
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// The identity of an estimated download.
struct EstimateKey {
  std::array<std::uint8_t, 16> product;
  std::int64_t manifest_id = 0;
  std::optional<std::uint64_t> extra;
  auto operator<=>(const EstimateKey&) const = default;
};

struct BackgroundCoordination {
  BackgroundCoordination() = default;
  BackgroundCoordination(const BackgroundCoordination&) = delete;
  BackgroundCoordination& operator=(const BackgroundCoordination&) = delete;

  // Asks the supervisor for its next pass now; one stored permit, so several
  // signals between two waits end exactly one wait early.
  runtime::async::Notify wake;
  // The background record lock: held from before a background record is
  // loaded until after it is saved (background sessions, launch gating, patch
  // operations), so record updates never interleave; may be held across waits.
  runtime::async::AsyncMutex record_lock;
  // Launches being prepared per product (see LaunchHold); an entry exists only
  // while its count is above zero.
  Guarded<std::map<runtime::Uuid, std::uint64_t>> launch_holds;
  // Products whose background work waits until their game has exited.
  Guarded<std::set<runtime::Uuid>> awaiting_game_exit;
  // Product -> the background clock's instant before which a product whose
  // last session failed is not tried again.
  Guarded<std::map<runtime::Uuid, std::chrono::nanoseconds>> retry_after;
  Guarded<std::map<EstimateKey, std::pair<std::uint64_t, std::uint64_t>>> estimates;  // compressed, uncompressed
  Guarded<std::set<runtime::Uuid>> paused;
};

}  // namespace duskline::state
