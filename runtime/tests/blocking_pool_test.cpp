// The pool's races: aborts against workers that dequeue the same task, and a
// pool that ends on one of its own workers.

#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace runtime {
namespace {
using namespace std::chrono_literals;

TEST(BlockingPoolRace, AbortWhileAWorkerDequeuesNeverRunsADroppedClosure) {
  BlockingPool pool(4);
  std::atomic<int> ran = 0;
  int aborted = 0;
  constexpr int kTasks = 20000;
  std::vector<JoinHandle<void>> handles;
  handles.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(pool.spawn([&ran] { ++ran; }));
    handles.back().abort();
  }
  for (auto& h : handles) {
    auto outcome = h.wait();
    if (!outcome) {
      EXPECT_EQ(outcome.error().kind, JoinFailureKind::Aborted);
      ++aborted;
    }
  }
  EXPECT_EQ(ran.load() + aborted, kTasks);
}

// Says when the pool in front of it in its owner has gone.
struct Gone {
  std::promise<void> signal;
  ~Gone() { signal.set_value(); }
};

struct PoolOwner {
  Gone gone;  // destroyed after the pool
  BlockingPool pool{2};
};

TEST(BlockingPoolRace, APoolEndedByItsOwnTaskDoesNotWaitForItself) {
  auto owner = std::make_shared<PoolOwner>();
  auto gone = owner->gone.signal.get_future();
  std::atomic<bool> go = false;
  (void)owner->pool.spawn([owner, &go]() mutable {
    while (!go) std::this_thread::yield();
    owner.reset();  // the last reference: the pool ends on this worker
  });
  owner.reset();
  go = true;
  EXPECT_EQ(gone.wait_for(10s), std::future_status::ready);
}

TEST(BlockingPoolRace, APoolEndedByItsOwnTaskStillWaitsForTheOthers) {
  auto owner = std::make_shared<PoolOwner>();
  auto gone = owner->gone.signal.get_future();
  std::atomic<bool> other_started = false;
  std::atomic<bool> other_done = false;
  (void)owner->pool.spawn([&] {
    other_started = true;
    std::this_thread::sleep_for(50ms);
    other_done = true;
  });
  while (!other_started) std::this_thread::yield();
  (void)owner->pool.spawn([owner]() mutable { owner.reset(); });
  owner.reset();
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(other_done);
}

// Thread-local state of a worker (a library's per-thread error queue, say) is
// gone once the pool is: a process may exit right after dropping its pool.
struct ThreadExitMark {
  std::atomic<int>* count = nullptr;
  ~ThreadExitMark() {
    std::this_thread::sleep_for(20ms);  // a slow thread-exit, as under load
    if (count) ++*count;
  }
};
// At namespace scope, so each worker constructs its own on first use.
thread_local ThreadExitMark mark;

TEST(BlockingPoolRace, ThreadExitHasFinishedWhenThePoolIsGone) {
  std::atomic<int> finished = 0;
  std::atomic<int> marked = 0;  // threads that ran a task (a started thread may find none)
  {
    BlockingPool pool(4, 1ms);  // idle threads leave at once, before the pool ends
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(pool.spawn([&] {
        if (mark.count == nullptr) {
          mark.count = &finished;
          ++marked;
        }
        std::this_thread::sleep_for(5ms);
      }));
    }
    for (auto& t : tasks) (void)t.wait();
  }
  EXPECT_GE(marked.load(), 1);
  EXPECT_EQ(finished.load(), marked.load());
}

// A worker that has just finished looks for work before it sleeps, and a
// task submitted then counts on it instead of waking another thread. Tasks
// of a burst beyond the awake workers must still get threads of their own:
// these only finish when all of them run at once.
TEST(BlockingPool, ABurstAfterAFinishedTaskStillRunsSideBySide) {
  BlockingPool pool(8);
  for (int round = 0; round < 50; ++round) {
    (void)pool.spawn([] {}).wait();  // its worker now looks for more, or sleeps
    constexpr int kTasks = 4;
    std::atomic<int> started = 0;
    std::promise<void> all_started;
    auto all = all_started.get_future().share();
    std::vector<JoinHandle<bool>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(pool.spawn([&, all] {
        if (++started == kTasks) all_started.set_value();
        return all.wait_for(10s) == std::future_status::ready;
      }));
    }
    for (auto& t : tasks) {
      auto outcome = t.wait();
      ASSERT_TRUE(outcome.has_value());
      ASSERT_TRUE(*outcome) << "round " << round << ": a task waited for a thread that never came";
    }
  }
}

}  // namespace
}  // namespace runtime
