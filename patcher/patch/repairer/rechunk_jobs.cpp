/*
 * Runs chunking jobs on the blocking pool with a cap on how many are in flight, and passes their
 * results to a coroutine. Each task pushes one entry to the shared queue under the mutex and then
 * notifies; next() takes one entry or waits for that signal. Tasks share ownership of the queue,
 * while running_ and next_job_ are touched only from the caller's side. Jobs carry child tokens of
 * the set's token, so cancelling the set reaches them.
 */
#include "patcher/patch/repairer/rechunk_jobs.hpp"

#include <algorithm>
#include <exception>

#include "runtime/log.hpp"

namespace patcher::patch::repairer {
namespace {

constexpr std::string_view kJobsTarget = "patcher::patch::repairer::rechunk_jobs";
constexpr std::string_view kJobTarget = "patcher::patch::repairer::rechunk_job";

}  // namespace

RechunkJobResult run_rechunk_job(const RechunkRequest& request) {
  if (request.token.is_cancelled()) return {request.index, std::unexpected(PatcherError::cancelled())};
  if (request.is_link) {
    runtime::log::debug(kJobTarget, "processed symlink", {runtime::log::field("file_id", request.path_id)});
    if (request.event_emitter) {
      request.event_emitter->emit(
          events::event::RechunkSymlinkProcessed{request.path, static_cast<std::uint64_t>(request.path_id)});
    }
    return {request.index, std::vector<database::ChunkRow>{}};
  }
  return {request.index, PatchRechunker::ChunkFile(*request.context, request)};
}

// A max_running of 0 is raised to 1. Otherwise next() would start nothing, find running_ empty and
// report the end while jobs remain.
RechunkJobs::RechunkJobs(const std::vector<RepairRechunkJob>& jobs, runtime::CancellationToken token,
                         std::shared_ptr<const RechunkContext> context, std::uint64_t max_running,
                         runtime::BlockingPool& pool)
    : jobs_(jobs), token_(std::move(token)), context_(std::move(context)), max_running_(std::max<std::uint64_t>(max_running, 1)),
      pool_(pool) {}

RechunkJobs::~RechunkJobs() {
  // Cancelling first lets the tasks stop early, which shortens the waits that follow.
  token_.cancel();
  for (auto& job : running_) job.handle.wait();
}

void RechunkJobs::start(std::uint64_t index) {
  const auto& job = jobs_[index];
  runtime::log::debug(kJobsTarget, "submitting repair rechunk job",
                      {runtime::log::field("index", index), runtime::log::field("path", job.path)});
  RechunkRequest request;
  request.path = job.path;
  request.token = token_.child();
  request.min_chunk_size = job.min_chunk_size;
  request.chunk_size = job.chunk_size;
  request.max_chunk_size = job.max_chunk_size;
  request.chunking_version = job.chunking_version;
  request.file_type = job.file_type;
  request.context = context_;
  request.event_emitter = context_->event_emitter;
  request.index = index;
  request.path_id = job.path_id;
  request.is_link = job.scanned.symlink_target != 0;
  // The task owns its request and a share of the queue and does not refer to this object. The log
  // context is captured on the submitting thread and restored inside the task.
  auto handle = pool_.spawn([request = std::move(request), shared = shared_, ctx = runtime::log::current()]() {
    runtime::log::ContextGuard guard(ctx);
    // This text stays as the reason when something other than a std::exception is thrown. An entry
    // is pushed in that case too, because next() relies on one for each running job.
    Finished finished{request.index, std::string("task failed")};
    try {
      finished.value = run_rechunk_job(request);
    } catch (const std::exception& e) {
      finished.value = std::string(e.what());
    } catch (...) {
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->finished.push_back(std::move(finished));
    }
    // Sent after the lock is released, so the woken caller does not run into a held mutex.
    shared->notify.notify_one();
  });
  running_.push_back(Running{index, std::move(handle)});
}

void RechunkJobs::forget(std::uint64_t index) {
  auto it = std::find_if(running_.begin(), running_.end(), [index](const Running& r) { return r.index == index; });
  if (it == running_.end()) return;
  it->handle.wait();  // the task has pushed its result; it ends at once
  running_.erase(it);
}

// A slot freed by one call is refilled by the next call. With three jobs and max_running_ = 2, the
// first call starts jobs 0 and 1, and the second starts job 2.
boost::asio::awaitable<PatcherResult<std::optional<RechunkJobResult>>> RechunkJobs::next() {
  if (token_.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  while (running_.size() < max_running_ && next_job_ < jobs_.size()) start(next_job_++);
  for (;;) {
    // Registered before the queue is looked at, so a task that finishes between the look and the
    // wait still wakes this caller.
    auto waiter = shared_->notify.register_waiter();
    std::optional<Finished> finished;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->finished.empty()) {
        finished.emplace(std::move(shared_->finished.front()));
        shared_->finished.pop_front();
      }
    }
    if (finished) {
      forget(finished->index);
      // A result that arrives after cancellation is dropped.
      if (token_.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
      // A string means the task threw. An ordinary chunking failure travels inside the result's
      // outcome and does not end the set.
      if (auto* failure = std::get_if<std::string>(&finished->value)) {
        co_return std::unexpected(PatcherError::invalid_state("Rechunk task join failed: " + *failure));
      }
      co_return std::optional<RechunkJobResult>(std::move(std::get<RechunkJobResult>(finished->value)));
    }
    // Queue and running set are both empty, and the fill step above would have started any job
    // that was left, so this is the end.
    if (running_.empty()) {
      if (token_.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
      co_return std::optional<RechunkJobResult>{};
    }
    const auto wake = co_await waiter.wait(token_);
    if (wake == runtime::async::Wake::Cancelled) co_return std::unexpected(PatcherError::cancelled());
  }
}

boost::asio::awaitable<void> RechunkJobs::cancel_and_drain() {
  token_.cancel();
  while (!running_.empty()) {
    // Suspends the coroutine until the task is done, so the wait on the next line should not hold
    // up the thread.
    co_await running_.front().handle.done();
    running_.front().handle.wait();
    running_.erase(running_.begin());
  }
  // No task is left to push, so the queue is final. Its results are discarded.
  std::lock_guard lock(shared_->mutex);
  for (const auto& finished : shared_->finished) {
    if (const auto* failure = std::get_if<std::string>(&finished.value)) {
      runtime::log::debug(kJobsTarget, "repair job stopped while draining", {runtime::log::field("error", *failure)});
    }
  }
  shared_->finished.clear();
}

}  // namespace patcher::patch::repairer
