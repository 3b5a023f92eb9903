#pragma once
// JobSet: the running jobs of one phase. Each job is a coroutine started on
// the phase's executor; when it ends, its key and result are queued for the
// phase, which takes them one at a time with next(). The phase alone starts
// and collects jobs; a job's coroutine only touches the shared queue.
//
// The queue is shared with the job coroutines, so a JobSet may go away while
// jobs still run; the phases never let that happen (they collect every
// started job before they return). A job that throws a broken invariant
// ends as InvalidState with its text.

#include <utility>  // before the asio headers, which use std::exchange
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/async/task.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "runtime/async/notify.hpp"

namespace patcher::patch::executor::phases {

template <class Key>
class JobSet {
 public:
  struct Ended {
    Key key;
    PatcherResult<void> result;
  };

  explicit JobSet(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  JobSet(const JobSet&) = delete;
  JobSet& operator=(const JobSet&) = delete;

  void start(Key key, boost::asio::awaitable<PatcherResult<void>> job) {
    ++running_;
    ::runtime::async::co_spawn(executor_, run(shared_, std::move(key), std::move(job)), boost::asio::detached);
  }

  std::size_t running() const { return running_; }

  // Waits for the next job to end; only while running() > 0.
  boost::asio::awaitable<Ended> next() {
    for (;;) {
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->ended.empty()) {
          Ended ended = std::move(shared_->ended.front());
          shared_->ended.pop_front();
          --running_;
          co_return ended;
        }
      }
      co_await shared_->notify.register_waiter().wait();
    }
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<Ended> ended;
    runtime::async::Notify notify;
  };

  static boost::asio::awaitable<void> run(std::shared_ptr<Shared> shared, Key key,
                                          boost::asio::awaitable<PatcherResult<void>> job) {
    PatcherResult<void> result;
    try {
      result = co_await std::move(job);
    } catch (const std::exception& e) {
      result = std::unexpected(PatcherError::invalid_state(e.what()));
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->ended.push_back(Ended{std::move(key), std::move(result)});
    }
    shared->notify.notify_one();
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::size_t running_ = 0;
};

}  // namespace patcher::patch::executor::phases
