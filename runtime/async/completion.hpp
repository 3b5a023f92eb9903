#pragma once
// Completion<T>: a value delivered once, awaited by at most one coroutine.
// The building block of the other primitives in this folder: whoever calls
// set() first wins, later calls report false. The awaiting coroutine resumes
// on its own executor, never inside set(), so set() may be called from any
// thread (a blocking-pool thread, a cancellation callback) while locks of the
// caller are held.
//
// Lifetime: shared between the setter and the waiter; the waiter keeps it
// alive while it waits.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async/resume.hpp"

namespace runtime::async {

template <class T>
class Completion {
 public:
  // Stores the value and resumes the waiter, if any. False when a value was
  // already stored.
  bool set(T value) {
    std::move_only_function<void()> resume;
    {
      std::lock_guard lock(mutex_);
      if (value_) return false;
      value_.emplace(std::move(value));
      resume = std::move(resume_);
    }
    if (resume) resume();
    return true;
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  // The stored value, if any (copy; for inspection without waiting).
  std::optional<T> peek() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Waits for the value and takes it. At most one waiter per completion.
  // Takes the handle by reference (the caller keeps it alive while it
  // waits): g++ 12 destroys a by-value argument copied from an lvalue twice
  // when the call sits inside a co_await expression.
  static boost::asio::awaitable<T> wait(const std::shared_ptr<Completion>& handle) {
    std::shared_ptr<Completion> self = handle;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [raw = self.get()](auto handler) {  // `self` keeps it alive; a raw capture keeps the
                                             // closure trivially destructible (see above)
          std::unique_lock lock(raw->mutex_);
          if (raw->value_) {
            lock.unlock();
            resume_on_own_executor(std::move(handler))();
            return;
          }
          raw->resume_ = resume_on_own_executor(std::move(handler));
        },
        boost::asio::use_awaitable);
    std::lock_guard lock(self->mutex_);
    co_return std::move(*self->value_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  std::move_only_function<void()> resume_;
};

}  // namespace runtime::async
