#include "runtime/blocking_pool.hpp"

namespace runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::deque<std::shared_ptr<detail::TaskBase>> queued;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queued.swap(queue_);
  }
  cv_.notify_all();
  for (auto& t : queued) t->abort();
  std::unique_lock lock(mutex_);
  all_done_.wait(lock, [&] { return live_threads_ == 0; });
}

void BlockingPool::submit(std::shared_ptr<detail::TaskBase> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    task->abort();
    return;
  }
  queue_.push_back(std::move(task));
  // Idle threads only count once per queued task: a burst of submissions
  // while one thread idles must still start enough threads to run in parallel.
  if (queue_.size() > idle_threads_ && live_threads_ < max_threads_) {
    ++live_threads_;
    // Detached: the destructor waits for live_threads_ to reach zero instead.
    std::thread([this] { worker_loop(); }).detach();
  } else {
    cv_.notify_one();
  }
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_threads_;
      bool woke = cv_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
      --idle_threads_;
      if (!woke || (stopping_ && queue_.empty())) {
        if (--live_threads_ == 0) all_done_.notify_all();
        return;
      }
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task->run();
    task.reset();
    lock.lock();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_threads_;
}

}  // namespace runtime
