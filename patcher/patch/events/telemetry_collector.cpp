/*
 * Folds the emitter's events into one TelemetryState. The order is create, then subscribe; from
 * then on on_event runs on the emitting thread and changes the state under mutex_, and snapshot
 * copies it out under the same lock. The current URL has its own lock, taken inside the record
 * lock when a manifest request begins.
 */
#include "patcher/patch/events/telemetry_collector.hpp"

#include <type_traits>
#include <variant>

namespace patcher::events {

std::shared_ptr<PatchTelemetryCollector> PatchTelemetryCollector::create(std::shared_ptr<EventEmitter> emitter) {
  std::shared_ptr<PatchTelemetryCollector> collector(new PatchTelemetryCollector(std::move(emitter)));
  // The handler copies this weak reference. A strong one would form a cycle of emitter, handler
  // and collector, and none of them would ever be freed.
  collector->self_ = collector;
  return collector;
}

void PatchTelemetryCollector::subscribe() {
  // Without this, the new handler would be registered before the assignment removes the old one,
  // and an event emitted in between could be counted twice.
  subscription_.reset();
  subscription_ = events::subscribe(*emitter_, [weak = self_](const PatchEvent& event) {
    if (auto collector = weak.lock()) collector->on_event(event);
  });
}

TelemetryState PatchTelemetryCollector::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void PatchTelemetryCollector::begin_manifest_request(std::string url) {
  std::lock_guard record(mutex_);
  state_.current_request = CurrentRequestRecord{};
  state_.current_request.started_at = std::chrono::system_clock::now();
  state_.current_request.state = 1;
  // Code that needs both locks must take them in this order, mutex_ then url_mutex_, or it can
  // deadlock with this method.
  std::lock_guard lock(url_mutex_);
  current_url_ = std::move(url);
}

std::string PatchTelemetryCollector::current_url() const {
  std::lock_guard lock(url_mutex_);
  return current_url_;
}

void PatchTelemetryCollector::on_event(const PatchEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // Kinds without a branch compile to nothing here, so they take no lock.
        if constexpr (std::is_same_v<E, event::DatabaseCreating>) {
          std::lock_guard lock(mutex_);
          state_.database_created = true;
        } else if constexpr (std::is_same_v<E, event::DatabaseReset>) {
          std::lock_guard lock(mutex_);
          state_.database_reset = true;
        } else if constexpr (std::is_same_v<E, event::RepairStarting>) {
          std::lock_guard lock(mutex_);
          state_.repair_reason = e.error;
        } else if constexpr (std::is_same_v<E, event::VerificationFailed>) {
          std::lock_guard lock(mutex_);
          state_.verification_failure = e.error;
        } else if constexpr (std::is_same_v<E, event::HttpRequestStarted>) {
          std::lock_guard lock(mutex_);
          ++state_.http_requests_started;
          // The overall counters rise for every request, but ids and bytes are added only once a
          // manifest request has begun; before that the state is 0.
          if (state_.current_request.state == 1) {
            state_.current_request.started_request_ids.push_back(e.request_id);
            state_.current_request.bytes_requested += e.total_bytes;
          }
        } else if constexpr (std::is_same_v<E, event::HttpRequestCompleted>) {
          std::lock_guard lock(mutex_);
          ++state_.http_requests_completed;
          if (state_.current_request.state == 1) state_.current_request.completed_request_ids.push_back(e.request_id);
        }
      },
      event);
}

}  // namespace patcher::events
