#pragma once
// Keyed hashing for the planner's maps and sets of 64-bit ids: every map gets
// its own pair of keys, so no outside input can aim at a bucket and no result
// may depend on iteration order. The keys come from a HashKeySource: random
// by default, or a fixed seed so a test can show that plans do not depend
// on the keys.

#include <cstdint>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

namespace patcher::patch::planner {

struct KeyedIdHash {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  std::size_t operator()(std::uint64_t id) const {
    // splitmix64 finaliser over the keyed value.
    std::uint64_t z = (id ^ k0) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>((z ^ (z >> 31)) ^ k1);
  }
};

template <class V>
using IdMap = std::unordered_map<std::uint64_t, V, KeyedIdHash>;
using IdSet = std::unordered_set<std::uint64_t, KeyedIdHash>;

// Owned by one generation; not shared between threads.
class HashKeySource {
 public:
  explicit HashKeySource(std::optional<std::uint64_t> seed) : seeded_(seed.has_value()), state_(seed.value_or(0)) {}
  HashKeySource(const HashKeySource&) = delete;
  HashKeySource& operator=(const HashKeySource&) = delete;

  KeyedIdHash next() {
    if (!seeded_) {
      std::random_device device;
      auto word = [&] { return (std::uint64_t{device()} << 32) | device(); };
      return KeyedIdHash{word(), word()};
    }
    return KeyedIdHash{step(), step()};
  }

  template <class V>
  IdMap<V> map(std::size_t buckets = 0) {
    return IdMap<V>(buckets, next());
  }
  IdSet set(std::size_t buckets = 0) { return IdSet(buckets, next()); }

 private:
  std::uint64_t step() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  bool seeded_;
  std::uint64_t state_;
};

}  // namespace patcher::patch::planner
