/*
 * Keeps a registry of event handlers and delivers events to them in the order they were added.
 * Inserting and removing change the slots and the order list under the registry lock, then publish
 * a new snapshot list under a second lock. Emitting takes just the snapshot lock, so it doesn't
 * wait for a registry change in progress. Where both locks are needed, the registry lock is taken
 * first, and new code must keep that order.
 */
#include "patcher/patch/events/event_emitter.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace patcher::events {
namespace {
constexpr std::string_view kRegistryTarget = "patcher::event_emitter::handler_registry";

// Decodes each sequence to check its value as well as its shape. C3 A9 gives 0xE9 and passes; C0
// 80 gives 0, which is below 0x80 for two bytes and fails as overlong.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // i + n is the index of the last continuation byte, so this rejects a sequence cut off by the
    // end of the text.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}
}  // namespace

EventHandler make_handler(std::function<void(const PatchEvent&)> fn) {
  return std::make_shared<const std::function<void(const PatchEvent&)>>(std::move(fn));
}

std::shared_ptr<EventEmitter> EventEmitter::create() { return std::shared_ptr<EventEmitter>(new EventEmitter()); }

// The caller must hold registry_mutex_. The list is built before the snapshot lock is taken, which
// keeps emitters blocked just for the swap.
void EventEmitter::rebuild_snapshot_locked() {
  auto list = std::make_shared<std::vector<EventHandler>>();
  list->reserve(order_.size());
  for (auto index : order_) {
    if (index < slots_.size() && slots_[index]) list->push_back(*slots_[index]);
  }
  std::unique_lock lock(snapshot_mutex_);
  snapshot_ = std::move(list);
}

HandlerRegistration EventEmitter::insert(EventHandler handler) {
  std::unique_lock lock(registry_mutex_);
  runtime::log::Span span(runtime::log::Level::Info, kRegistryTarget, "insert");
  // Reuses the first free slot, while order_ still puts the newcomer last: with slots A, empty, C,
  // a new D gets index 1 and runs after C.
  auto hole = std::find_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s.has_value(); });
  std::uint64_t index = 0;
  if (hole != slots_.end()) {
    index = static_cast<std::uint64_t>(hole - slots_.begin());
    *hole = std::move(handler);
  } else {
    index = slots_.size();
    slots_.emplace_back(std::move(handler));
  }
  order_.push_back(index);
  rebuild_snapshot_locked();
  return HandlerRegistration{weak_from_this(), index};
}

// Does nothing if the emitter is gone or the slot is already empty. Other slots keep their index,
// since registrations refer to it; just the empty slots at the end are dropped.
void remove(const HandlerRegistration& registration) {
  auto emitter = registration.registry.lock();
  if (!emitter) return;
  std::unique_lock lock(emitter->registry_mutex_);
  const auto index = registration.index;
  bool changed = false;
  {
    runtime::log::Span span(runtime::log::Level::Trace, kRegistryTarget, "remove", {runtime::log::field("index", index)});
    auto& slots = emitter->slots_;
    if (index < slots.size() && slots[index].has_value()) {
      slots[index].reset();
      std::erase(emitter->order_, index);
      while (!slots.empty() && !slots.back().has_value()) slots.pop_back();
      changed = true;
    }
  }
  if (changed) emitter->rebuild_snapshot_locked();
}

void EventEmitter::emit(const PatchEvent& event) const {
  Snapshot snapshot;
  {
    std::shared_lock lock(snapshot_mutex_);
    snapshot = snapshot_;
  }
  // Handlers run with no lock held, so they may add or remove handlers themselves. Such a change
  // takes effect from the next emit, and a handler removed meanwhile can still be called from this
  // snapshot.
  for (const auto& handler : *snapshot) (*handler)(event);
}

std::uint64_t EventEmitter::subscriber_count() const {
  std::shared_lock lock(snapshot_mutex_);
  return snapshot_->size();
}

// Counts free slots between occupied ones too, so it can exceed subscriber_count().
std::size_t EventEmitter::slot_count() const {
  std::shared_lock lock(registry_mutex_);
  return slots_.size();
}

std::string EventEmitter::debug_string() const {
  return fmt::format("EventEmitter {{ subscriber_count: {} }}", subscriber_count());
}

// Bytes that are not valid UTF-8 are replaced by an empty text, and the event still goes out.
void emit_text_event(const EventEmitter& emitter, std::string_view path_bytes) {
  emitter.emit(event::DatabaseReset{valid_utf8(path_bytes) ? std::string(path_bytes) : std::string()});
}

}  // namespace patcher::events
