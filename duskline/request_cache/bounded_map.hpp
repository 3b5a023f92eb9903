#pragma once
// BoundedMap<K, V>: a map of at most `capacity` entries that forgets the
// least recently used one to make room, and, with a time-to-live, treats an
// entry as absent once that long has passed since it was stored (measured on
// the given clock). A mutex guards every call; none waits for anything else.
//
// Values are handed out as copies (the request cache stores shared pointers,
// so a copy is one reference count).

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/clock.hpp"

namespace duskline::request_cache {

template <class K, class V>
class BoundedMap {
 public:
  // `clock` outlives the map.
  BoundedMap(std::size_t capacity, std::optional<std::chrono::nanoseconds> time_to_live, const runtime::Clock& clock)
      : capacity_(capacity), time_to_live_(time_to_live), clock_(clock) {}
  BoundedMap(const BoundedMap&) = delete;
  BoundedMap& operator=(const BoundedMap&) = delete;

  std::optional<V> get(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (expired(it->second->stored_at)) {
      order_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // Stores `value` under `key`, replacing an entry there (its time-to-live
  // starts anew).
  void insert(const K& key, V value) {
    std::lock_guard lock(mutex_);
    insert_locked(key, std::move(value));
  }

  // The value stored under `key`, or `value` stored there now.
  V get_or_insert(const K& key, V value) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end() && !expired(it->second->stored_at)) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->value;
    }
    insert_locked(key, value);
    return value;
  }

  void erase(const K& key) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
  }

  // Erases the entry of `key` only while it still holds `value`.
  void erase_if_same(const K& key, const V& value) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end() && it->second->value == value) {
      order_.erase(it->second);
      index_.erase(it);
    }
  }

  void clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    order_.clear();
  }

  // Entries held, expired ones included until they are next looked at.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return index_.size();
  }

 private:
  struct Node {
    K key;
    V value;
    std::chrono::nanoseconds stored_at;
  };
  using Order = std::list<Node>;

  bool expired(std::chrono::nanoseconds stored_at) const {
    if (!time_to_live_) return false;
    const auto now = clock_.now();
    return now >= stored_at && now - stored_at >= *time_to_live_;
  }

  void insert_locked(const K& key, V value) {
    if (capacity_ == 0) return;
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(value);
      it->second->stored_at = clock_.now();
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    while (index_.size() >= capacity_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Node{key, std::move(value), clock_.now()});
    index_.emplace(key, order_.begin());
  }

  const std::size_t capacity_;
  const std::optional<std::chrono::nanoseconds> time_to_live_;
  const runtime::Clock& clock_;
  mutable std::mutex mutex_;
  Order order_;  // most recently used first
  std::map<K, typename Order::iterator> index_;
};

}  // namespace duskline::request_cache
