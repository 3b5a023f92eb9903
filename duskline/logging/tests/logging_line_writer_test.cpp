#include "duskline/logging/line_writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace duskline::logging {
namespace {

// Records entries; while `stalled`, the writer thread blocks in write().
class StallableOutput final : public LineOutput {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool stalled = false;
    bool entered = false;  // the writer thread reached write()
    std::vector<std::string> written;
    int flushes = 0;
  };
  explicit StallableOutput(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void write(std::string_view entry) override {
    std::unique_lock lock(s_->mutex);
    s_->entered = true;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->stalled; });
    s_->written.emplace_back(entry);
  }
  void flush() override {
    std::lock_guard lock(s_->mutex);
    ++s_->flushes;
  }

 private:
  std::shared_ptr<Shared> s_;
};

TEST(LoggingLineWriter, StopWritesEverythingQueuedInOrderAndDropsLaterEntries) {
  auto shared = std::make_shared<StallableOutput::Shared>();
  NonBlockingWriter writer(std::make_unique<StallableOutput>(shared));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(writer.try_push(std::to_string(i)));
  EXPECT_TRUE(writer.stop());
  EXPECT_FALSE(writer.try_push("late"));
  std::lock_guard lock(shared->mutex);
  ASSERT_EQ(shared->written.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(shared->written[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_GE(shared->flushes, 1);
  EXPECT_EQ(writer.dropped(), 1u);
}

TEST(LoggingLineWriter, StalledWriterNeverBlocksCallersAndCountsDrops) {
  auto shared = std::make_shared<StallableOutput::Shared>();
  shared->stalled = true;
  auto writer = std::make_unique<NonBlockingWriter>(std::make_unique<StallableOutput>(shared));
  ASSERT_TRUE(writer->try_push("first"));  // the writer thread takes it and stalls
  {
    std::unique_lock lock(shared->mutex);
    shared->cv.wait(lock, [&] { return shared->entered; });
  }
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50000;
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) accepted += writer->try_push("entry") ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();  // returns although nothing is being written
  EXPECT_GT(writer->dropped(), 0u);
  EXPECT_EQ(writer->dropped() + static_cast<std::uint64_t>(accepted), std::uint64_t{kThreads * kPerThread});

  // The queue is full and the thread is stuck: stop gives up without the rendezvous.
  EXPECT_FALSE(writer->stop());
  {
    std::lock_guard lock(shared->mutex);
    shared->stalled = false;
  }
  shared->cv.notify_all();
  writer.reset();  // the let-go thread finishes on its own state
}

TEST(LoggingLineWriter, SmallRingKeepsOrderWhileItWrapsManyTimes) {
  auto shared = std::make_shared<StallableOutput::Shared>();
  NonBlockingWriter writer(std::make_unique<StallableOutput>(shared), 4);
  std::vector<std::string> accepted;
  for (int i = 0; i < 2000; ++i) {
    // Entries of varied length, so slots grow and shrink their contents.
    auto entry = std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), '.');
    if (writer.try_push(entry)) accepted.push_back(std::move(entry));
    if (i % 3 == 0) std::this_thread::yield();
  }
  EXPECT_TRUE(writer.stop());
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->written, accepted);
  EXPECT_EQ(accepted.size() + writer.dropped(), 2000u);
}

}  // namespace
}  // namespace duskline::logging
