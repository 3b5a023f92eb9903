#pragma once
// A counting semaphore whose permits are owned values: a permit travels with
// the work it admits and is given back when that work ends, on every path.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/cancellation.hpp"
#include "runtime/sync/cancel_wake.hpp"

namespace patcher_download {

class Limiter : public std::enable_shared_from_this<Limiter> {
 public:
  static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<Limiter> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      release();
      owner_ = std::move(other.owner_);
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (auto owner = std::move(owner_)) owner->give_back();
    }

   private:
    std::shared_ptr<Limiter> owner_;
  };

  // With `wake_at` above 1, waiters are woken only once that many permits
  // (at most all of them), or one for each waiter, are free: a woken waiter
  // that goes on taking permits without waiting, as a reader with frames
  // queued does, then takes several per wake-up instead of one. A waiter
  // that takes a permit and leaves that much free wakes the next, so none
  // sleeps beside free permits that no give-back would announce.
  static std::shared_ptr<Limiter> create(std::uint64_t permits, std::uint64_t wake_at = 1) {
    permits = permits < 1 ? 1 : (permits > kMaxPermits ? kMaxPermits : permits);
    return std::shared_ptr<Limiter>(new Limiter(permits, wake_at < 1 ? 1 : (wake_at > permits ? permits : wake_at)));
  }

  // Waits for a permit; none when `token` fires first.
  std::optional<Permit> acquire(const runtime::CancellationToken& token) {
    {
      // A free permit is taken without registering for the token's wake-up.
      std::lock_guard lock(mutex_);
      if (available_ > 0) {
        --available_;
        return Permit(shared_from_this());
      }
    }
    auto wake = runtime::sync::wake_on_cancel(token, mutex_, cv_);
    std::unique_lock lock(mutex_);
    ++waiters_;
    cv_.wait(lock, [&] { return available_ > 0 || token.is_cancelled(); });
    --waiters_;
    if (available_ == 0) return std::nullopt;
    --available_;
    const bool wake_next = wake_at_ > 1 && should_wake();
    lock.unlock();
    if (wake_next) cv_.notify_one();
    return Permit(shared_from_this());
  }

  std::uint64_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }
  // Threads waiting for a permit (tests).
  std::uint64_t waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_;
  }

 private:
  Limiter(std::uint64_t permits, std::uint64_t wake_at) : available_(permits), wake_at_(wake_at) {}
  // The waiter is woken once the lock is let go, so it does not wake only to
  // block on the mutex still held here. The caller holds a reference to this
  // limiter, so it outlives the notification.
  void give_back() {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      ++available_;
      wake = should_wake();
    }
    if (wake) cv_.notify_one();
  }

  bool should_wake() const {
    return waiters_ > 0 && available_ > 0 && (available_ >= wake_at_ || available_ >= waiters_);
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t available_;
  const std::uint64_t wake_at_;
  std::uint64_t waiters_ = 0;
};

}  // namespace patcher_download
