#pragma once
// EventEmitter: the patcher's in-process publish/subscribe channel. emit()
// calls every registered handler synchronously, in registration order, on the
// emitting thread. Handlers are called from a shared immutable snapshot, so a
// handler may emit, insert or remove without deadlock, and may still be called
// once by an emission that began before its removal.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/patch/events/patch_event.hpp"

namespace patcher::events {

using EventHandler = std::shared_ptr<const std::function<void(const PatchEvent&)>>;

EventHandler make_handler(std::function<void(const PatchEvent&)> fn);

class EventEmitter;

struct HandlerRegistration {
  std::weak_ptr<EventEmitter> registry;
  std::uint64_t index = 0;
};

class EventEmitter : public std::enable_shared_from_this<EventEmitter> {
 public:
  static std::shared_ptr<EventEmitter> create();

  HandlerRegistration insert(EventHandler handler);
  void emit(const PatchEvent& event) const;
  std::uint64_t subscriber_count() const;
  std::string debug_string() const;

  // Slot count, for checks of the trimming rule.
  std::size_t slot_count() const;

 private:
  EventEmitter() = default;
  friend void remove(const HandlerRegistration& registration);
  void rebuild_snapshot_locked();

  using Snapshot = std::shared_ptr<const std::vector<EventHandler>>;
  mutable std::shared_mutex snapshot_mutex_;
  Snapshot snapshot_ = std::make_shared<const std::vector<EventHandler>>();
  mutable std::shared_mutex registry_mutex_;
  std::vector<std::optional<EventHandler>> slots_;
  std::vector<std::uint64_t> order_;
};

// Unregisters a handler; a stale registration or a gone emitter is ignored.
void remove(const HandlerRegistration& registration);

// Emits DatabaseReset with `path_bytes` when they are valid UTF-8, else "".
void emit_text_event(const EventEmitter& emitter, std::string_view path_bytes);

}  // namespace patcher::events
