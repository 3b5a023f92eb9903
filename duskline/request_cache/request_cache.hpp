#pragma once
// RequestCache<K, V>: the cache of one kind of registry answer. Every entry
// remembers when its value was fetched; an optional fresh window makes a read
// of an older entry answer at once and refresh it in the background, an
// optional stale window makes a read of an older entry fetch anew while the
// caller waits. Loads of one key share one loader run (SharedLoad), and so do
// overlapping background refreshes of one key; the outcome, failure too, goes
// to everyone waiting for it. Failures are never stored.
//
// The loader is given per call: it receives the key's previous entry (or
// null) and a token, and returns the value or the agent's error. The caller's
// error is rebuilt from the shared code and message (CachedLoadError), so the
// loading caller and its waiters receive equal errors.
//
// Copies share the maps: a background refresh task holds one. Thread-safe;
// nothing waits while holding a lock. The clock outlives every copy.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/request_cache/bounded_map.hpp"
#include "runtime/async/shared_load.hpp"
#include "runtime/async/task.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"

namespace duskline::request_cache {

inline constexpr std::string_view kCacheTarget = "duskline::request_cache";

// The construction settings of one cache.
struct CacheSettings {
  std::size_t capacity = 0;  // of each of its two entry maps
  std::optional<std::chrono::seconds> time_to_live;
  std::optional<std::chrono::seconds> fresh_window;
  std::optional<std::chrono::seconds> stale_window;
};

template <class V>
struct CachedEntry {
  V value;
  std::chrono::nanoseconds fetched_at{0};  // when the loader returned it
};

// A failed load as every caller that waited for it receives it.
struct CachedLoadError {
  errors::ErrorCode code = errors::ErrorCode::InternalError;
  std::shared_ptr<const std::string> message;

  // A new CodedError with the code and message, no context.
  errors::AgentError to_error() const;
};

// The code the classification gives `error`, and its alternate form.
CachedLoadError cached_load_error(const errors::AgentError& error);

// The age of an entry fetched at `fetched_at`: zero when the clock reads earlier.
std::chrono::nanoseconds entry_age(std::chrono::nanoseconds now, std::chrono::nanoseconds fetched_at);

template <class K, class V>
class RequestCache {
 public:
  using Entry = std::shared_ptr<const CachedEntry<V>>;
  using Loader = std::function<boost::asio::awaitable<errors::AgentResult<V>>(Entry previous, runtime::CancellationToken)>;

  explicit RequestCache(CacheSettings settings, const runtime::Clock& clock = runtime::system_clock())
      : shared_(std::make_shared<Shared>(settings, clock)) {}

  // Served from the entry under the windows; a missing or stale entry loads
  // while the caller waits.
  boost::asio::awaitable<errors::AgentResult<V>> get(K key, Loader loader, runtime::CancellationToken token) const {
    auto entry = shared_->entries.get(key);
    if (!entry) co_return copy_out(co_await load(std::move(key), nullptr, std::move(loader), std::move(token)));
    const auto age = entry_age(shared_->clock.now(), (*entry)->fetched_at);
    const auto& s = shared_->settings;
    if (s.stale_window && age >= *s.stale_window)
      co_return co_await reload(std::move(key), *entry, std::move(loader), std::move(token));
    if (s.fresh_window && age >= *s.fresh_window)
      spawn_refresh(co_await boost::asio::this_coro::executor, key, *entry, std::move(loader));
    co_return (*entry)->value;
  }

  // Fetches now whatever the entry's age; the current entry, if any, goes
  // to the loader as the previous one.
  boost::asio::awaitable<errors::AgentResult<V>> force_refresh(K key, Loader loader, runtime::CancellationToken token) const {
    auto entry = shared_->entries.get(key);
    co_return co_await reload(std::move(key), entry.value_or(nullptr), std::move(loader), std::move(token));
  }

  // Drops the key's entry and refresh mark, then loads.
  boost::asio::awaitable<errors::AgentResult<V>> reload(K key, Entry previous, Loader loader, runtime::CancellationToken token) const {
    shared_->entries.erase(key);
    shared_->refreshing.erase(key);
    co_return copy_out(co_await load(std::move(key), std::move(previous), std::move(loader), std::move(token)));
  }

  // Get-or-load on the entries: a stored entry, else the outcome of the one
  // load of the key (run by this caller or shared with the one running it).
  boost::asio::awaitable<std::expected<Entry, CachedLoadError>> load(K key, Entry previous, Loader loader,
                                                                     runtime::CancellationToken token) const {
    if (auto entry = shared_->entries.get(key)) co_return *entry;
    std::shared_ptr<runtime::async::SharedLoad<LoadOutcome>> shared_load;
    {
      std::lock_guard lock(shared_->loads_mutex);
      auto& slot = shared_->loads[key];
      if (!slot) slot = std::make_shared<runtime::async::SharedLoad<LoadOutcome>>();
      shared_load = slot;
    }
    auto outcome = co_await shared_load->run(token, [shared = shared_, key, previous, loader, shared_load](runtime::CancellationToken t) {
      return run_load(shared, key, previous, loader, shared_load, std::move(t));
    });
    if (!outcome) {
      // Nobody took the load over: forget it, so the next reader starts anew.
      std::lock_guard lock(shared_->loads_mutex);
      if (auto it = shared_->loads.find(key);
          it != shared_->loads.end() && it->second == shared_load && !shared_load->is_loading() && !shared_load->outcome())
        shared_->loads.erase(it);
      co_return std::unexpected(cancelled());
    }
    co_return std::move(*outcome);
  }

  // Starts a background refresh of `key` on `executor` and returns at once.
  template <class Executor>
  void spawn_refresh(const Executor& executor, K key, Entry entry, Loader loader) const {
    runtime::async::co_spawn(executor, refresh_cached_entry(*this, std::move(key), std::move(entry), std::move(loader)),
                             boost::asio::detached);
  }

  // Forgets every entry and refresh mark; loads in flight store afterwards.
  void invalidate_all() const {
    shared_->entries.clear();
    shared_->refreshing.clear();
  }

  // The stored entry of `key`, if any (diagnostics and tests).
  Entry peek(const K& key) const { return shared_->entries.get(key).value_or(nullptr); }
  std::size_t size() const { return shared_->entries.size(); }
  const CacheSettings& settings() const { return shared_->settings; }

 private:
  using LoadOutcome = std::expected<Entry, CachedLoadError>;
  using RefreshLoad = runtime::async::SharedLoad<LoadOutcome>;

  struct Shared {
    Shared(CacheSettings s, const runtime::Clock& c)
        : settings(s),
          clock(c),
          entries(s.capacity, to_nanos(s.time_to_live), c),
          refreshing(s.capacity, std::nullopt, c) {}
    const CacheSettings settings;
    const runtime::Clock& clock;
    BoundedMap<K, Entry> entries;
    BoundedMap<K, std::shared_ptr<RefreshLoad>> refreshing;  // the refresh marks
    std::mutex loads_mutex;
    std::map<K, std::shared_ptr<runtime::async::SharedLoad<LoadOutcome>>> loads;  // foreground loads in flight
  };

  static std::optional<std::chrono::nanoseconds> to_nanos(std::optional<std::chrono::seconds> s) {
    if (!s) return std::nullopt;
    return std::chrono::nanoseconds(*s);
  }

  static CachedLoadError cancelled() {
    return {errors::ErrorCode::Cancelled, std::make_shared<const std::string>("the registry read was cancelled")};
  }

  static errors::AgentResult<V> copy_out(const LoadOutcome& outcome) {
    if (!outcome) return std::unexpected(outcome.error().to_error());
    return (*outcome)->value;
  }

  static LoadOutcome stored(Shared& shared, const K& key, errors::AgentResult<V> value) {
    if (!value) return std::unexpected(cached_load_error(value.error()));
    auto entry = std::make_shared<const CachedEntry<V>>(CachedEntry<V>{std::move(*value), shared.clock.now()});
    shared.entries.insert(key, entry);
    return entry;
  }

  static boost::asio::awaitable<LoadOutcome> run_load(std::shared_ptr<Shared> shared, K key, Entry previous, Loader loader,
                                                      std::shared_ptr<runtime::async::SharedLoad<LoadOutcome>> mine,
                                                      runtime::CancellationToken token) {
    auto value = co_await loader(std::move(previous), token);
    if (token.is_cancelled()) co_return std::unexpected(cancelled());  // thrown away by the shared load
    LoadOutcome outcome = stored(*shared, key, std::move(value));
    // The entry is stored before the load leaves the map, so a reader never
    // sees neither.
    std::lock_guard lock(shared->loads_mutex);
    if (auto it = shared->loads.find(key); it != shared->loads.end() && it->second == mine) shared->loads.erase(it);
    co_return outcome;
  }

  static boost::asio::awaitable<LoadOutcome> run_refresh(std::shared_ptr<Shared> shared, K key, Entry previous, Loader loader,
                                                         runtime::CancellationToken token) {
    auto value = co_await loader(std::move(previous), token);
    co_return stored(*shared, key, std::move(value));
  }

  static boost::asio::awaitable<void> refresh_cached_entry(RequestCache self, K key, Entry previous, Loader loader) {
    auto shared = self.shared_;
    auto mark = shared->refreshing.get_or_insert(key, std::make_shared<RefreshLoad>());
    // The refresh does not depend on the reader that started it.
    runtime::CancellationToken token;
    auto outcome = co_await mark->run(token, [shared, key, previous, loader](runtime::CancellationToken t) {
      return run_refresh(shared, key, previous, loader, std::move(t));
    });
    shared->refreshing.erase_if_same(key, mark);
    if (outcome && !*outcome) {
      const auto error = outcome->error().to_error();
      runtime::log::debug(kCacheTarget, "request cache background refresh failed",
                          {runtime::log::FieldArg("error", error.to_string())});
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace duskline::request_cache
