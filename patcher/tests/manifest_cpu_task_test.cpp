/*
 * Checks how manifest decoding and indexing run as jobs on a blocking pool while a coroutine
 * awaits the result, above all what cancellation does before, during and at the end of a job.
 * Runtime drives the coroutine on a thread of its own and hands the result back as a std::future,
 * so the test thread can cancel, hold or release a job in flight. Latches fix the order of those
 * steps. Tests that cancel mid-flight first wait until the job is running or queued, since an
 * earlier cancel takes the path that starts nothing.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "patcher/patch/manifest/cpu_task.hpp"
#include "patcher/tests/support/manifest_test_util.hpp"
#include "runtime/log.hpp"
#include "testing/manifest_writer/writer.hpp"

namespace {

namespace mw = manifest_writer;
using namespace std::chrono_literals;
using patcher::patch::ManifestCpuTask;
using patcher::patch::PatcherError;
using patcher::patch::PatcherResult;
using runtime::CancellationToken;

// If work throws, set_value is not reached; the promise dies with the coroutine frame, and the
// waiting get() throws broken_promise instead of blocking for good.
template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> work, std::shared_ptr<std::promise<T>> promise) {
  promise->set_value(co_await std::move(work));
}

// An io_context on its own thread, standing in for the agent's runtime.
class Runtime {
 public:
  Runtime() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // Dropping the guard lets run() return once the spawned coroutines have finished, so the join
  // also waits for unfinished work. A job still held by a latch would block here.
  ~Runtime() {
    guard_.reset();
    thread_.join();
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> work) {
    auto promise = std::make_shared<std::promise<T>>();
    // Taken before the promise is moved into the coroutine, after which the local pointer is null.
    auto future = promise->get_future();
    boost::asio::co_spawn(io_, deliver(std::move(work), std::move(promise)), boost::asio::detached);
    return future;
  }

 private:
  // The order matters: members are built top down and thread_ calls io_.run() at once, so io_ and
  // the guard must exist by then. Without the guard, run() could return for lack of work before
  // anything was spawned.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

patcher::patch::ManifestDecodeInput decode_input(const patcher::patch::Manifest& m) {
  const auto plain = mw::encode_body(m);
  return {manifest_test::share(mw::assemble(plain, mw::zstd_compress(plain))), std::nullopt, 0};
}

// The chunk ids stand as 9 then 3, so an index sorted by id can be told from one that keeps the
// manifest's order.
patcher::patch::Manifest bundles_manifest() {
  patcher::patch::Manifest m;
  m.bundles = {{1, 2, {{9, 10, 10}, {3, 5, 5}}}};
  return m;
}

template <class T>
bool is_cancelled(const PatcherResult<T>& r) {
  return !r && r.error().template is<PatcherError::Cancelled>();
}

TEST(ManifestCpuTask, AlreadyCancelledStartsNothing) {
  runtime::BlockingPool pool(4);
  Runtime rt;
  CancellationToken token;
  token.cancel();
  auto r = rt.start(ManifestCpuTask::Run(pool, decode_input({}), token)).get();
  EXPECT_TRUE(is_cancelled(r));
  bool ran = false;
  auto s = rt.start(ManifestCpuTask::spawn<int>(pool, [&](const CancellationToken&) -> PatcherResult<int> {
    ran = true;
    return 1;
  }, token)).get();
  EXPECT_TRUE(is_cancelled(s));
  EXPECT_FALSE(ran);
  // Stronger than ran staying false: the pool started no thread for either call.
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(ManifestCpuTask, DecodesOnThePool) {
  runtime::BlockingPool pool(4);
  Runtime rt;
  auto r = rt.start(ManifestCpuTask::Run(pool, decode_input(bundles_manifest()), CancellationToken{})).get();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->manifest(), bundles_manifest());
  auto sync = ManifestCpuTask::RunSync(pool, decode_input(bundles_manifest()), CancellationToken{});
  ASSERT_TRUE(sync.has_value());
}

TEST(ManifestCpuTask, FormatErrorsPassUnchanged) {
  runtime::BlockingPool pool(4);
  Runtime rt;
  patcher::patch::ManifestDecodeInput input{manifest_test::share({1, 2, 3}), std::nullopt, 0};
  auto r = rt.start(ManifestCpuTask::Run(pool, std::move(input), CancellationToken{})).get();
  ASSERT_FALSE(r.has_value());
  // An error the decoder returns as a value gains no prefix from the task, unlike a thrown
  // exception, which comes back wrapped in InvalidState.
  EXPECT_EQ(r.error().to_string(), "Invalid data: Truncated manifest header");
}

TEST(ManifestCpuTask, CancelWaitsForTheRunningClosure) {
  runtime::log::CaptureScope capture;
  runtime::BlockingPool pool(4);
  Runtime rt;
  CancellationToken token;
  std::latch started(1), release(1);
  std::atomic<bool> returned{false};
  auto done = rt.start(ManifestCpuTask::spawn<int>(
      pool,
      [&](const CancellationToken&) -> PatcherResult<int> {
        started.count_down();
        release.wait();
        returned = true;
        return 42;  // a complete success, thrown away
      },
      token, capture.context()));
  // Cancelling before the closure runs could abort it in the queue instead of draining it.
  started.wait();
  token.cancel();
  // The closure is still blocked on release and refers to locals of this test, so the result must
  // stay pending although the token is already cancelled.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "returned before the closure did";
  release.count_down();
  auto r = done.get();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(is_cancelled(r));
  EXPECT_TRUE(capture.sink().contains("manifest CPU work drained after cancellation"));
  EXPECT_FALSE(capture.sink().contains("manifest CPU task failed while draining"));
}

TEST(ManifestCpuTask, DecodeCancelledAtItsCheckpoints) {
  CancellationToken job;
  job.cancel();
  // Called directly on the test thread, without pool or coroutine, so the cancellation seen here
  // is Decode's own check of the token.
  auto r = ManifestCpuTask::Decode(manifest_test::reader_for({}), job);
  EXPECT_TRUE(is_cancelled(r));
}

TEST(ManifestCpuTask, SuccessAtTheMomentOfCancellationIsCancelled) {
  runtime::BlockingPool pool(4);
  Runtime rt;
  CancellationToken token;
  auto r = rt.start(ManifestCpuTask::spawn<int>(pool, [&](const CancellationToken&) -> PatcherResult<int> {
    token.cancel();
    return 7;
  }, token)).get();
  EXPECT_TRUE(is_cancelled(r));
}

TEST(ManifestCpuTask, QueuedJobIsAbortedAndLogged) {
  runtime::log::CaptureScope capture;
  // With a single thread, held by the blocker below, the job has to stay in the queue.
  runtime::BlockingPool pool(1);
  Runtime rt;
  std::latch busy(1), release(1);
  auto blocker = pool.spawn([&] {
    busy.count_down();
    release.wait();
  });
  busy.wait();
  CancellationToken token;
  bool ran = false;
  auto done = rt.start(ManifestCpuTask::spawn<int>(pool, [&](const CancellationToken&) -> PatcherResult<int> {
    ran = true;
    return 1;
  }, token, capture.context()));
  // Fired before the job has queued, the task would rightly start nothing.
  while (pool.queued_count() == 0) std::this_thread::sleep_for(1ms);
  token.cancel();
  // Must come before release: the blocker still holds the thread, so get() returns only if the
  // queued job is dropped without having to run.
  auto r = done.get();
  release.count_down();
  (void)blocker.wait();
  EXPECT_TRUE(is_cancelled(r));
  EXPECT_FALSE(ran);
  auto warns = capture.sink().find("manifest CPU task failed while draining");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, runtime::log::Level::Warn);
  EXPECT_TRUE(warns[0].field_value("error").has_value());
  EXPECT_TRUE(capture.sink().contains("manifest CPU work drained after cancellation"));
}

TEST(ManifestCpuTask, PanicBecomesInvalidState) {
  runtime::BlockingPool pool(4);
  Runtime rt;
  auto r = rt.start(ManifestCpuTask::spawn<int>(pool, [](const CancellationToken&) -> PatcherResult<int> {
    throw std::runtime_error("boom");
  }, CancellationToken{})).get();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<PatcherError::InvalidState>());
  // rfind with position 0 matches at the start alone, so this tests the prefix and leaves the rest
  // of the text open.
  EXPECT_EQ(r.error().to_string().rfind("Invalid state: Manifest CPU task failed: ", 0), 0u) << r.error().to_string();
}

TEST(ManifestCpuTask, InnerTokensNeverCancelTheCallers) {
  runtime::BlockingPool pool(4);
  Runtime rt;
  CancellationToken token;
  auto r = rt.start(ManifestCpuTask::spawn<int>(pool, [](const CancellationToken& job) -> PatcherResult<int> {
    // The closure cancels the token it was handed, not the caller's; the task still returns 5, so
    // its outcome is judged by the caller's token.
    job.cancel();
    return 5;
  }, token)).get();
  EXPECT_FALSE(token.is_cancelled());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
}

TEST(ManifestCpuTask, ConcurrentIndexJobsShareOneIndex) {
  runtime::BlockingPool pool(4);
  Runtime rt;
  auto loaded = ManifestCpuTask::RunSync(pool, decode_input(bundles_manifest()), CancellationToken{});
  ASSERT_TRUE(loaded.has_value());
  auto reader = std::make_shared<const patcher::patch::PatchManifestReader>(std::move(*loaded));
  auto a = rt.start(ManifestCpuTask::Run(pool, reader, CancellationToken{}));
  auto b = rt.start(ManifestCpuTask::Run(pool, reader, CancellationToken{}));
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  // Compares the handles to the index rather than its entries, so two equal but separately built
  // indexes would fail.
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ((*ra)->size(), 2u);
  EXPECT_EQ((*ra)->entries()[0].chunk_id, 3);
}

}  // namespace
