#include "patcher-chunker/chunker/digest_workers.hpp"

namespace patcher_chunker {

DigestWorkers::DigestWorkers(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

DigestWorkers::~DigestWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  threads_.clear();  // joins; the queue is drained first
}

void DigestWorkers::Batch::wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0; });
}

void DigestWorkers::submit(Batch& batch, std::size_t count, std::function<void(std::size_t)> task, bool first) {
  if (count == 0) return;
  batch.task_ = std::move(task);
  batch.count_ = count;
  batch.next_ = 0;
  {
    std::lock_guard lock(batch.mutex_);
    batch.pending_ = count;
  }
  if (threads_.empty()) {
    // No threads: run in place, so a pool of size 0 still gives every digest.
    for (std::size_t i = 0; i < count; ++i) batch.task_(i);
    std::lock_guard lock(batch.mutex_);
    batch.pending_ = 0;
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (first) {
      queue_.push_front(&batch);
    } else {
      queue_.push_back(&batch);
    }
  }
  wake_.notify_all();
}

void DigestWorkers::work() {
  for (;;) {
    Batch* batch = nullptr;
    std::size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing is left to run
      batch = queue_.front();
      index = batch->next_++;
      if (batch->next_ == batch->count_) queue_.pop_front();
    }
    batch->task_(index);
    bool last = false;
    {
      std::lock_guard lock(batch->mutex_);
      last = --batch->pending_ == 0;
      // Notify under the lock: once pending_ is 0 the waiter may destroy the batch.
      if (last) batch->done_.notify_all();
    }
  }
}

}  // namespace patcher_chunker
