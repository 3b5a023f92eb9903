#include "patcher/patch/events/telemetry_collector.hpp"

#include <type_traits>
#include <variant>

namespace patcher::events {

std::shared_ptr<PatchTelemetryCollector> PatchTelemetryCollector::create(std::shared_ptr<EventEmitter> emitter) {
  std::shared_ptr<PatchTelemetryCollector> collector(new PatchTelemetryCollector(std::move(emitter)));
  collector->self_ = collector;
  return collector;
}

void PatchTelemetryCollector::subscribe() {
  subscription_.reset();
  subscription_ = events::subscribe(*emitter_, [weak = self_](const PatchEvent& event) {
    if (auto collector = weak.lock()) collector->on_event(event);
  });
}

TelemetryState PatchTelemetryCollector::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void PatchTelemetryCollector::on_event(const PatchEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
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
        } else if constexpr (std::is_same_v<E, event::HttpRequestCompleted>) {
          std::lock_guard lock(mutex_);
          ++state_.http_requests_completed;
        }
      },
      event);
}

}  // namespace patcher::events
