#pragma once
// A hash map split into shards, each behind its own reader/writer lock, so
// lookups from many threads proceed at once. Values are copied out (use
// shared_ptr values for shared objects); nothing is held across a call.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace runtime::sync {

template <class K, class V, std::size_t Shards = 16, class Hash = std::hash<K>>
class ShardedMap {
 public:
  std::optional<V> get(const K& key) const {
    const auto& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    const auto& s = shard(key);
    std::shared_lock lock(s.mutex);
    return s.map.contains(key);
  }

  // Inserts unless the key is present; returns the value now stored.
  V get_or_insert(const K& key, V value) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    return s.map.try_emplace(key, std::move(value)).first->second;
  }

  // False, keeping the existing value, when the key is present.
  bool insert(const K& key, V value) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    return s.map.try_emplace(key, std::move(value)).second;
  }

  std::optional<V> remove(const K& key) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    V value = std::move(it->second);
    s.map.erase(it);
    return value;
  }

  // Removes the entry when `pred(value)` holds, as one step under the shard's lock.
  template <class Pred>
  bool remove_if(const K& key, Pred pred) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end() || !pred(it->second)) return false;
    s.map.erase(it);
    return true;
  }

  // Runs `fn(value)` on the entry under the shard's write lock; false when absent.
  template <class Fn>
  bool update(const K& key, Fn fn) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    fn(it->second);
    return true;
  }

  std::vector<V> values() const {
    std::vector<V> out;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) out.push_back(v);
    }
    return out;
  }

  // Empties the map; the values are destroyed after the locks are released.
  void clear() {
    for (auto& s : shards_) {
      std::unordered_map<K, V, Hash> dropped;
      {
        std::unique_lock lock(s.mutex);
        dropped.swap(s.map);
      }
    }
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& key) { return shards_[index(key)]; }
  const Shard& shard(const K& key) const { return shards_[index(key)]; }
  static std::size_t index(const K& key) {
    // Mixed so that keys that differ only in high bits (chunk ids) spread too.
    auto h = static_cast<std::size_t>(Hash{}(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h % Shards;
  }
  std::array<Shard, Shards> shards_;
};

}  // namespace runtime::sync
