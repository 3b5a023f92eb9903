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
#include <vector>

#include "patcher/patch/events/event_emitter.hpp"
#include "patcher/patch/events/subscription.hpp"

namespace patcher::events {

// The manifest request in flight: the manifest downloader empties, zeroes and
// marks it 1 before each request; the handler adds the HTTP requests that
// start and complete meanwhile.
struct CurrentRequestRecord {
  std::vector<std::uint64_t> started_request_ids;
  std::vector<std::uint64_t> completed_request_ids;
  std::uint64_t bytes_requested = 0;
  std::optional<std::chrono::system_clock::time_point> started_at;
  std::uint8_t state = 0;  // 0: no request yet; 1: a manifest request began
};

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
  CurrentRequestRecord current_request;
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

  // Before each manifest request: the current request's record starts over
  // and the current URL becomes `url`. The URL lock is taken while the record
  // lock is held, so a reader holding both sees the two agree.
  void begin_manifest_request(std::string url);
  std::string current_url() const;

 private:
  explicit PatchTelemetryCollector(std::shared_ptr<EventEmitter> emitter) : emitter_(std::move(emitter)) {}
  void on_event(const PatchEvent& event);

  std::shared_ptr<EventEmitter> emitter_;
  std::weak_ptr<PatchTelemetryCollector> self_;
  mutable std::mutex mutex_;  // the record lock
  TelemetryState state_;
  mutable std::mutex url_mutex_;
  std::string current_url_;
  Subscription subscription_;  // last member: removed first when the collector ends
};

}  // namespace patcher::events
