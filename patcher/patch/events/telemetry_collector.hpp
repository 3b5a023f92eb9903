#pragma once
// PatchTelemetryCollector: what one patch or check operation learns about
// itself from the patcher's events, kept in the process. The operation sets
// its two timestamps and the install root's identity when it starts; the
// handler notes the database marks, the latest repair and verification
// failure texts and the HTTP requests started and completed. Nothing it
// gathers leaves the process.
//
// Shared and lock-guarded: the handler runs on whichever thread emits. The
// handler holds only a weak reference, so the collector ends with its last
// owner, and its end removes the handler from the emitter.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "patcher/patch/events/event_emitter.hpp"
#include "patcher/patch/events/subscription.hpp"

namespace patcher::events {

struct TelemetryState {
  std::optional<std::chrono::system_clock::time_point> started_at;
  std::optional<std::chrono::system_clock::time_point> updated_at;
  std::optional<std::uint64_t> install_root_identity;
  bool database_created = false;
  bool database_reset = false;
  std::optional<std::string> repair_reason;         // the latest RepairStarting
  std::optional<std::string> verification_failure;  // the latest VerificationFailed
  std::uint64_t http_requests_started = 0;
  std::uint64_t http_requests_completed = 0;
};

class PatchTelemetryCollector {
 public:
  // Empty state, unset timestamps, not yet subscribed.
  static std::shared_ptr<PatchTelemetryCollector> create(std::shared_ptr<EventEmitter> emitter);
  ~PatchTelemetryCollector() = default;
  PatchTelemetryCollector(const PatchTelemetryCollector&) = delete;
  PatchTelemetryCollector& operator=(const PatchTelemetryCollector&) = delete;

  // Registers the handler, replacing (and removing) an earlier registration.
  void subscribe();

  // Runs `fn(TelemetryState&)` under the collector's lock.
  template <class F>
  decltype(auto) with_state(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(state_);
  }
  TelemetryState snapshot() const;

 private:
  explicit PatchTelemetryCollector(std::shared_ptr<EventEmitter> emitter) : emitter_(std::move(emitter)) {}
  void on_event(const PatchEvent& event);

  std::shared_ptr<EventEmitter> emitter_;
  std::weak_ptr<PatchTelemetryCollector> self_;
  mutable std::mutex mutex_;
  TelemetryState state_;
  Subscription subscription_;  // last member: removed first when the collector ends
};

}  // namespace patcher::events
