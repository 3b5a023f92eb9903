#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace runtime {

// Shared by the pool object and its threads: a worker keeps it alive while it
// runs, so the pool object itself may end on one of its own workers.
struct BlockingPool::State {
  State(std::size_t max, std::chrono::milliseconds idle) : max_threads(max == 0 ? 1 : max), idle_timeout(idle) {}

  const std::size_t max_threads;
  const std::chrono::milliseconds idle_timeout;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::shared_ptr<detail::TaskBase>> queue;
  std::condition_variable all_done;
  std::size_t live_threads = 0;
  std::size_t peak_threads = 0;
  std::size_t idle_threads = 0;  // asleep on cv
  // Workers that look at the queue for a short while before they sleep, and
  // how many of them a submit already counts on to take its task. A submit
  // that finds one not yet counted on wakes nobody: waking a sleeping
  // thread costs more than the short tasks this pool mostly runs.
  std::size_t spinning = 0;
  std::size_t promised = 0;
  std::atomic<std::size_t> queued{0};  // queue.size(), read while spinning
  bool stopping = false;
  // Every thread is joined, so none is still running its thread-local
  // destructors (OpenSSL's error state, for one) once the pool is gone: a
  // process that exits right after dropping its pool then ends cleanly.
  // A worker that leaves moves its handle to `exited`; the next submit or
  // the destructor joins it.
  std::unordered_map<std::thread::id, std::thread> threads;
  std::vector<std::thread> exited;
};

namespace {
// The pool whose worker the current thread is, if any.
thread_local const BlockingPool::State* current_pool = nullptr;

void join_all(std::vector<std::thread> threads) {
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

// How long an idle worker keeps looking for work before it sleeps: about
// the time between the steps of one job that hops here and back, so a job's
// next step usually finds a worker still awake.
// Two awake workers absorb a steady stream of such steps; more would only
// take the processors from threads with work.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr std::size_t kMaxSpinning = 2;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Looks at the queue (unlocked) until it holds a task or the spin ends;
// called and left with the lock held.
void spin_for_work(BlockingPool::State& s, std::unique_lock<std::mutex>& lock) {
  ++s.spinning;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned round = 0; s.queued.load(std::memory_order_acquire) == 0; ++round) {
    for (int i = 0; i < 32; ++i) cpu_relax();
    if (round % 8 == 7) {
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::yield();  // other runnable threads of these cores go first
    }
  }
  lock.lock();
  --s.spinning;
  if (s.promised > 0) --s.promised;
}

void worker_loop(const std::shared_ptr<BlockingPool::State>& state) {
  current_pool = state.get();
  auto& s = *state;
  // Taking the lock first also waits until submit() has stored our handle.
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.queue.empty() && !s.stopping && s.spinning < kMaxSpinning) spin_for_work(s, lock);
    if (s.queue.empty()) {
      ++s.idle_threads;
      bool woke = s.cv.wait_for(lock, s.idle_timeout, [&] { return s.stopping || !s.queue.empty(); });
      --s.idle_threads;
      if (!woke || (s.stopping && s.queue.empty())) {
        if (auto self = s.threads.find(std::this_thread::get_id()); self != s.threads.end()) {
          s.exited.push_back(std::move(self->second));
          s.threads.erase(self);
        }
        if (--s.live_threads == 0 || s.stopping) s.all_done.notify_all();
        return;
      }
    }
    auto task = std::move(s.queue.front());
    s.queue.pop_front();
    s.queued.store(s.queue.size(), std::memory_order_relaxed);
    lock.unlock();
    task->run();
    task.reset();
    lock.lock();
  }
}
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>(max_threads, idle_timeout)) {}

BlockingPool::~BlockingPool() {
  auto& s = *state_;
  std::deque<std::shared_ptr<detail::TaskBase>> queued;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    queued.swap(s.queue);
    s.queued.store(0, std::memory_order_relaxed);
  }
  s.cv.notify_all();
  for (auto& t : queued) t->abort();
  // On one of its own workers the pool cannot wait for that worker: it
  // leaves by itself once the task that ended the pool returns.
  const std::size_t self = current_pool == state_.get() ? 1 : 0;
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(s.mutex);
    s.all_done.wait(lock, [&] { return s.live_threads <= self; });
    threads = std::move(s.exited);
    s.exited.clear();
    // Only the worker this pool ends on can still be here; it detaches.
    for (auto& [id, t] : s.threads) threads.push_back(std::move(t));
    s.threads.clear();
  }
  join_all(std::move(threads));
}

void BlockingPool::submit(std::shared_ptr<detail::TaskBase> task) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.stopping) {
    lock.unlock();
    task->abort();
    return;
  }
  auto exited = std::move(s.exited);
  s.exited.clear();
  s.queue.push_back(std::move(task));
  s.queued.store(s.queue.size(), std::memory_order_release);
  // Idle threads only count once per queued task: a burst of submissions
  // while one thread idles must still start enough threads to run in parallel.
  bool wake = false;
  if (s.spinning > s.promised) {
    ++s.promised;  // an awake worker takes it
  } else if (s.queue.size() > s.idle_threads + s.promised && s.live_threads < s.max_threads) {
    ++s.live_threads;
    s.peak_threads = std::max(s.peak_threads, s.live_threads);
    std::thread t([state = state_] { worker_loop(state); });
    const auto id = t.get_id();
    s.threads.emplace(id, std::move(t));
  } else {
    wake = s.idle_threads > 0;
  }
  lock.unlock();
  // Woken after the lock is let go: a worker woken under it would at once
  // sleep again on the lock. One with nothing idle to wake costs nothing.
  if (wake) s.cv.notify_one();
  join_all(std::move(exited));
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->live_threads;
}

std::size_t BlockingPool::peak_thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak_threads;
}

std::size_t BlockingPool::queued_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace runtime
