#pragma once
// WatchCell<T>: the latest value of something, behind a reader-writer lock,
// with a version that every change raises and a wake-up of every watcher
// after the lock is released. Watchers that fall behind see only the latest
// value; a change that stores an equal value still counts as a change.
//
// Watching: register a waiter, compare the version last seen, then wait
// (changed() does exactly that), so no change between the look and the wait
// is missed.
//
// Thread-safe; modify()'s function runs under the write lock and must not
// take locks that come before the cell's in the caller's lock order.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/async/notify.hpp"
#include "runtime/cancellation.hpp"

namespace runtime::async {

template <class T>
class WatchCell {
 public:
  explicit WatchCell(T initial = T{}) : value_(std::move(initial)) {}
  WatchCell(const WatchCell&) = delete;
  WatchCell& operator=(const WatchCell&) = delete;

  // A copy of the value with its version.
  std::pair<T, std::uint64_t> snapshot() const {
    std::shared_lock lock(mutex_);
    return {value_, version_};
  }
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  std::uint64_t version() const {
    std::shared_lock lock(mutex_);
    return version_;
  }
  // Runs `fn(const T&)` under the read lock.
  template <class F>
  auto read(F&& fn) const {
    std::shared_lock lock(mutex_);
    return fn(value_);
  }

  // Replaces the value, raises the version, wakes every watcher.
  void set(T value) {
    {
      std::unique_lock lock(mutex_);
      value_ = std::move(value);
      ++version_;
    }
    notify_.notify_all();
  }

  // Runs `fn(T&)` under the write lock; when it returns true the version is
  // raised by `step` and the watchers are woken (once) after the lock is
  // released.
  template <class F>
  bool modify(F&& fn, std::uint64_t step = 1) {
    {
      std::unique_lock lock(mutex_);
      if (!fn(value_)) return false;
      version_ += step;
    }
    notify_.notify_all();
    return true;
  }

  Notify::Waiter register_waiter() { return notify_.register_waiter(); }

  // Waits until the version differs from `seen` (at once when it already
  // does) and returns the value with its version; none when the token fires.
  boost::asio::awaitable<std::optional<std::pair<T, std::uint64_t>>> changed(std::uint64_t seen,
                                                                             CancellationToken token) {
    for (;;) {
      auto waiter = register_waiter();
      {
        std::shared_lock lock(mutex_);
        if (version_ != seen) co_return std::pair<T, std::uint64_t>{value_, version_};
      }
      if (co_await waiter.wait(token) == Wake::Cancelled) co_return std::nullopt;
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  Notify notify_;
};

}  // namespace runtime::async
