/*
 * Gathers chunk checks into batches and hashes them in parallel while the slice may still be being
 * read. Once push has gathered enough bytes, flush_locked turns the pending items into a coroutine
 * job with its own token and completion, and hash_batch splits them over pool tasks. wait_all
 * awaits those completions but starts nothing itself, so flush must come first or the last items
 * go unchecked. The mutex guards the pending items and the job list.
 */
#include "patcher/patch/executor/pipeline/hash_jobs.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/processors.hpp"
#include "runtime/async/task.hpp"

namespace patcher::patch::executor {
namespace {

namespace asio = boost::asio;
using Buffer = std::shared_ptr<const SliceBuffer>;

asio::awaitable<PatcherResult<void>> hash_batch(runtime::BlockingPool& pool, Buffer buffer, std::vector<HashItem> items,
                                                std::uint8_t version, runtime::CancellationToken token,
                                                std::size_t processors) {
  if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  const auto workers = hash_worker_count(processors, items.size());
  // A single item or a single processor gains nothing from a hand-over, so the batch is hashed
  // right here, on the coroutine's own thread.
  if (workers == 1) co_return hash_chunks(items, *buffer, version);

  std::vector<runtime::JoinHandle<PatcherResult<void>>> tasks;
  for (auto& list : deal_hash_items(std::move(items), workers)) {
    if (list.empty()) continue;
    // Each task holds the buffer itself: an aborted job may end before it.
    tasks.push_back(pool.spawn([buffer, list = std::move(list), version, token]() -> PatcherResult<void> {
      // The task may have waited in the queue, so the token is asked again; once hashing has
      // begun, it is not interrupted.
      if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
      return hash_chunks(list, *buffer, version);
    }));
  }
  std::optional<runtime::CancellationCallback> stop_queued;
  // The callback takes its own copies of the handles, as the loop below still uses `tasks`.
  stop_queued.emplace(token.stop_token(), [tasks] {
    for (const auto& t : tasks) t.abort();
  });
  // Awaited in the order dealt out, not in which they finish. An early return leaves later tasks
  // running, which is why each holds the buffer.
  for (auto& task : tasks) {
    co_await task.done();
    auto outcome = task.wait();
    if (!outcome) co_return std::unexpected(PatcherError::cancelled());  // ended abnormally
    if (!*outcome) co_return std::move(*outcome);
    if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  }
  co_return PatcherResult<void>{};
}

}  // namespace

HashJobs::HashJobs(asio::any_io_executor executor, runtime::BlockingPool& pool, std::shared_ptr<SliceBuffer> buffer,
                   std::uint8_t chunking_version, std::shared_ptr<ReadTiming> read_timing,
                   runtime::CancellationToken token, Options options)
    : executor_(std::move(executor)),
      pool_(pool),
      buffer_(std::move(buffer)),
      version_(chunking_version),
      read_timing_(std::move(read_timing)),
      token_(std::move(token)),
      options_(options) {
  // Asked once: the count is read from the system on every call. Only the
  // processors the process may run on count: a batch dealt out to more
  // workers than those only adds hand-overs.
  static const unsigned processors = runtime::usable_processors();
  if (options_.processors == 0) options_.processors = processors;
}

HashJobs::~HashJobs() { abort_all(); }

void HashJobs::push(HashItem item) {
  std::lock_guard lock(mutex_);
  // A wrapped sum would look small and hold back the flush, so it saturates.
  pending_bytes_ = item.length > UINT64_MAX - pending_bytes_ ? UINT64_MAX : pending_bytes_ + item.length;
  pending_.push_back(item);
  // Three items of 300,000 bytes stay pending at the default size; the fourth makes 1,200,000,
  // past 1,048,576, and starts a job. The lock is already held, so calling flush here would lock
  // the mutex twice.
  if (pending_bytes_ >= options_.batch_bytes) flush_locked();
}

void HashJobs::flush() {
  std::lock_guard lock(mutex_);
  flush_locked();
}

void HashJobs::flush_locked() {
  if (pending_.empty()) return;
  auto items = std::move(pending_);
  // A moved-from vector has no specified content; clear makes it surely empty.
  pending_.clear();
  const auto bytes = std::exchange(pending_bytes_, 0);
  // The coroutine below gets everything as parameters, which its frame keeps. Captures would die
  // with the temporary lambda at the end of the statement, before the job is done.
  Job job{token_.child(), std::make_shared<Done>()};
  ::runtime::async::co_spawn(
      executor_,
      [](runtime::BlockingPool& pool, Buffer buffer, std::vector<HashItem> items, std::uint8_t version,
         std::uint64_t bytes, std::shared_ptr<ReadTiming> timing, runtime::CancellationToken token,
         std::shared_ptr<Done> done, std::size_t processors, const runtime::Clock* clock) -> asio::awaitable<void> {
        const auto start = clock->now();
        auto result = co_await hash_batch(pool, std::move(buffer), std::move(items), version, token, processors);
        // Recorded for failed batches too, and before the completion is set, so whoever awaits the
        // job finds its time already counted.
        if (timing) timing->record(ReadTiming::Step::Hash, runtime::elapsed_ms(start, clock->now()), bytes);
        done->set(std::move(result));
      }(pool_, buffer_, std::move(items), version_, bytes, read_timing_, job.token, job.done, options_.processors,
        options_.clock),
      asio::detached);
  jobs_.push_back(std::move(job));
}

void HashJobs::abort_all() {
  std::lock_guard lock(mutex_);
  for (const auto& job : jobs_) job.token.cancel();
  // The running coroutine has its own share of the completion, so dropping the job here is no
  // danger to its final set.
  jobs_.clear();
  pending_.clear();
  pending_bytes_ = 0;
}

asio::awaitable<PatcherResult<void>> HashJobs::wait_all() {
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and awaited without it: a mutex must not stay locked across a
    // co_await, which may resume on another thread.
    jobs = std::move(jobs_);
    jobs_.clear();
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto result = co_await Done::wait(jobs[i].done);
    if (!result) {
      // These jobs have left `jobs_`, so abort_all cannot reach them and they are cancelled here.
      // Those before i have already finished.
      for (std::size_t k = i + 1; k < jobs.size(); ++k) jobs[k].token.cancel();
      abort_all();
      co_return std::unexpected(PatcherError::with_context("Error hashing chunk data", std::move(result.error())));
    }
  }
  co_return PatcherResult<void>{};
}

}  // namespace patcher::patch::executor
