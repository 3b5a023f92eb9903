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

  static std::shared_ptr<Limiter> create(std::uint64_t permits) {
    return std::shared_ptr<Limiter>(new Limiter(permits < 1 ? 1 : (permits > kMaxPermits ? kMaxPermits : permits)));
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
    cv_.wait(lock, [&] { return available_ > 0 || token.is_cancelled(); });
    if (available_ == 0) return std::nullopt;
    --available_;
    return Permit(shared_from_this());
  }

  std::uint64_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }

 private:
  explicit Limiter(std::uint64_t permits) : available_(permits) {}
  // The waiter is woken once the lock is let go, so it does not wake only to
  // block on the mutex still held here. The caller holds a reference to this
  // limiter, so it outlives the notification.
  void give_back() {
    {
      std::lock_guard lock(mutex_);
      ++available_;
    }
    cv_.notify_one();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t available_;
};

}  // namespace patcher_download
