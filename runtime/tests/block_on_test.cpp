// block_on over work that a pool thread completes: the private io_context
// must outlive the pool thread's hand-over (run under ThreadSanitizer).

#include "runtime/sync/block_on.hpp"

#include <gtest/gtest.h>

#include "runtime/async/completion.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/run_blocking.hpp"

namespace runtime {
namespace {

boost::asio::awaitable<int> join_value(JoinHandle<int> handle) {
  auto outcome = co_await handle.join();
  co_return outcome.value_or(-1);
}

boost::asio::awaitable<int> completion_value(std::shared_ptr<async::Completion<int>> completion) {
  co_return co_await async::Completion<int>::wait(completion);
}

TEST(BlockOn, WorkCompletedOnAPoolThreadNeverOutlivesTheLoop) {
  BlockingPool pool(4);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(sync::block_on(join_value(pool.spawn([i] { return i; }))), i);
    auto completion = std::make_shared<async::Completion<int>>();
    (void)pool.spawn([completion, i] { completion->set(i); });
    ASSERT_EQ(sync::block_on(completion_value(completion)), i);
    auto blocking = sync::block_on(run_blocking(pool, CancellationToken{}, [i](CancellationToken) { return i; }));
    ASSERT_EQ(blocking.value_or(-1), i);
  }
}

}  // namespace
}  // namespace runtime
