#pragma once
// BlockingPool: threads for blocking work (SQLite, file I/O, decompression,
// decoding) so that it never runs on the asynchronous runtime's workers.
// Threads are started on demand up to a maximum and end after a while idle.
//
// spawn() returns a JoinHandle. abort() on a handle stops a task that has not
// started yet and never interrupts a running one; join() awaits the result
// from a coroutine, wait() blocks the calling thread. A task that throws ends
// with a JoinError of kind Panicked.
//
// Lifetime: the destructor aborts queued tasks and waits for running ones.
// The threads share the pool's state, so a task may hold the last reference
// to the pool's owner: the pool then ends on one of its own workers, waits
// for the other workers only, and that worker leaves once its task returns.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async/resume.hpp"

namespace runtime {

enum class JoinFailureKind { Panicked, Aborted };

struct JoinError {
  JoinFailureKind kind;
  std::string description;
};

namespace detail {

class TaskBase {
 public:
  virtual ~TaskBase() = default;
  virtual void run() = 0;
  virtual void abort() = 0;
};

template <class T>
class TaskState final : public TaskBase {
 public:
  using Outcome = std::expected<T, JoinError>;

  explicit TaskState(std::move_only_function<T()> fn) : fn_(std::move(fn)) {}

  void run() override {
    {
      std::lock_guard lock(mutex_);
      if (status_ != Status::Queued) return;
      status_ = Status::Running;
    }
    std::optional<Outcome> outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        fn_();
        outcome.emplace();
      } else {
        outcome.emplace(fn_());
      }
    } catch (const std::exception& e) {
      outcome.emplace(std::unexpected(JoinError{JoinFailureKind::Panicked, std::string("task panicked: ") + e.what()}));
    } catch (...) {
      outcome.emplace(std::unexpected(JoinError{JoinFailureKind::Panicked, "task panicked"}));
    }
    fn_ = nullptr;  // the task's input is released before anyone is told
    finish(std::move(*outcome));
  }

  void abort() override {
    std::move_only_function<T()> dropped;
    {
      std::lock_guard lock(mutex_);
      if (status_ != Status::Queued) return;
      // Claimed here, so a worker that dequeues the task meanwhile skips it
      // instead of calling the closure that is being dropped.
      status_ = Status::Running;
      dropped = std::move(fn_);
    }
    dropped = nullptr;
    finish(std::unexpected(JoinError{JoinFailureKind::Aborted, "task was cancelled"}));
  }

  bool finished() const {
    std::lock_guard lock(mutex_);
    return status_ == Status::Done;
  }

  // Calls `cb` once the task is done (at once if it already is).
  void on_done(std::move_only_function<void()> cb) {
    {
      std::lock_guard lock(mutex_);
      if (status_ != Status::Done) {
        waiters_.push_back(std::move(cb));
        return;
      }
    }
    cb();
  }

  Outcome take_blocking() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return status_ == Status::Done; });
    return std::move(*outcome_);
  }

 private:
  enum class Status { Queued, Running, Done };

  void finish(Outcome outcome) {
    std::vector<std::move_only_function<void()>> waiters;
    {
      std::lock_guard lock(mutex_);
      outcome_.emplace(std::move(outcome));
      status_ = Status::Done;
      waiters.swap(waiters_);
    }
    cv_.notify_all();
    for (auto& w : waiters) w();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Status status_ = Status::Queued;
  std::move_only_function<T()> fn_;
  std::optional<Outcome> outcome_;
  std::vector<std::move_only_function<void()>> waiters_;
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  using Outcome = std::expected<T, JoinError>;

  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Prevents a queued task from starting; no effect once it runs.
  void abort() const { state_->abort(); }
  bool is_finished() const { return state_->finished(); }

  // Blocks until the task is done and takes its outcome (once).
  Outcome wait() { return state_->take_blocking(); }

  // Completes (without blocking a runtime thread) once the task is done.
  // Written without a coroutine body: lambdas captured inside coroutine
  // frames are miscompiled by some compilers.
  boost::asio::awaitable<void> done() const {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [state = state_](auto handler) { state->on_done(async::resume_on_own_executor(std::move(handler))); },
        boost::asio::use_awaitable);
  }

  // Waits without blocking a runtime thread and takes the outcome (once).
  boost::asio::awaitable<Outcome> join() {
    co_await done();
    co_return state_->take_blocking();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  auto spawn(F&& fn) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<detail::TaskState<T>>(std::move_only_function<T()>(std::forward<F>(fn)));
    submit(state);
    return JoinHandle<T>(std::move(state));
  }

  std::size_t thread_count() const;
  // The most threads that were alive at once (for benchmarks and tests).
  std::size_t peak_thread_count() const;
  // Tasks submitted and not yet taken by a thread (lets a test act only once
  // a task is known to wait in the queue).
  std::size_t queued_count() const;

  struct State;

 private:
  void submit(std::shared_ptr<detail::TaskBase> task);

  std::shared_ptr<State> state_;
};

}  // namespace runtime
