#pragma once
// Threads that compute chunk digests while the boundary scan goes on, so a
// stream can scan one read window while the chunks of the previous window are
// hashed and the next window is read. Owned by whoever runs the chunker (it outlives every stream that
// uses it); the threads start in the constructor and are joined by the
// destructor, after every submitted batch has run.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace patcher_chunker {

class DigestWorkers {
 public:
  explicit DigestWorkers(std::size_t threads);
  ~DigestWorkers();
  DigestWorkers(const DigestWorkers&) = delete;
  DigestWorkers& operator=(const DigestWorkers&) = delete;

  std::size_t threads() const { return threads_.size(); }

  // A group of tasks submitted together; wait() returns once each has run.
  // The submitter keeps it (and what the tasks touch) alive until then.
  class Batch {
   public:
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    void wait();

   private:
    friend class DigestWorkers;
    std::function<void(std::size_t)> task_;
    std::size_t count_ = 0;
    std::size_t next_ = 0;     // guarded by the workers' mutex
    std::size_t pending_ = 0;  // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable done_;
  };

  // Runs task(i) for every i in [0, count) on the worker threads; `first`
  // puts the batch ahead of those already waiting (a read the scan needs next).
  void submit(Batch& batch, std::size_t count, std::function<void(std::size_t)> task, bool first = false);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Batch*> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace patcher_chunker
