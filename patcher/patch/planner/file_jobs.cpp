#include "patcher/patch/planner/file_jobs.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "patcher/patch/planner/huge_reserve.hpp"
#include "patcher/patch/planner/steps.hpp"
#include "runtime/async/notify.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::planner {

namespace log = runtime::log;

namespace {

constexpr std::string_view kTarget = "patcher::patch::planner::file_jobs";

using BatchResult = PatcherResult<std::vector<TargetChunkResult>>;
struct FinishedBatch {
  std::size_t begin = 0;          // of the batch's first target
  std::optional<BatchResult> out;  // empty: the worker ended without a result
};

// Finished batches, handed from the pool threads to the job loop. Shared by
// the loop and its workers; each worker posts exactly once.
struct Mailbox {
  std::mutex mutex;
  std::vector<FinishedBatch> finished;
  runtime::async::Notify notify;
};

[[noreturn]] void fatal(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

}  // namespace

boost::asio::awaitable<PatcherResult<void>> collect_target_chunks(std::shared_ptr<Generation> gen,
                                                                  runtime::BlockingPool& pool) {
  if (gen->cancelled()) co_return std::unexpected(PatcherError::cancelled());
  const runtime::CancellationToken child = gen->token.child();
  auto targets = std::make_shared<std::vector<TargetFile>>(std::move(gen->target_files));
  auto existing = std::make_shared<std::vector<ExistingFileEntry>>(std::move(gen->existing_files));
  gen->target_chunks.clear();
  reserve_huge(gen->target_chunks, targets->size());
  gen->target_chunks.resize(targets->size());
  auto mailbox = std::make_shared<Mailbox>();
  std::size_t limit = gen->config.worker_limit;
  if (limit == 0) limit = std::max<std::size_t>(1, std::thread::hardware_concurrency());

  const std::vector<File>* files = gen->reader->files();
  auto chunk_count = [&](std::size_t i) -> std::uint64_t {
    const std::uint64_t index = (*targets)[i].manifest_file_index;
    return files != nullptr && index < files->size() ? (*files)[index].chunk_ids.size() : 0;
  };

  std::optional<PatcherError> error;
  auto record = [&](PatcherError e) {
    if (!error) error.emplace(std::move(e));
    child.cancel();
  };
  std::size_t next = 0;
  std::size_t running = 0;
  const log::Context context = log::current();
  for (;;) {
    while (running < limit && !error && next < targets->size()) {
      const std::size_t end = next_batch_end(next, targets->size(), chunk_count);
      pool.spawn([reader = gen->reader, index = gen->chunk_index, lookup = gen->existing_lookup, targets, existing,
                  begin = next, end, child, mailbox, context]() mutable {
        log::ContextGuard guard(context);
        std::optional<BatchResult> out;
        try {
          out.emplace(find_target_chunks(*reader, *index, std::span(targets->data() + begin, end - begin), *existing,
                                         lookup.get(), child));
        } catch (...) {
          out.reset();
        }
        // The loop hands the lists back unshared once every worker has posted.
        reader.reset();
        index.reset();
        lookup.reset();
        targets.reset();
        existing.reset();
        {
          std::lock_guard lock(mailbox->mutex);
          mailbox->finished.push_back(FinishedBatch{begin, std::move(out)});
        }
        mailbox->notify.notify_one();
      });
      ++running;
      next = end;
    }
    if (running == 0) break;
    auto waiter = mailbox->notify.register_waiter();
    std::vector<FinishedBatch> finished;
    {
      std::lock_guard lock(mailbox->mutex);
      finished.swap(mailbox->finished);
    }
    for (FinishedBatch& batch : finished) {
      std::optional<BatchResult>& outcome = batch.out;
      --running;
      if (!outcome) {
        record(PatcherError::invalid_state("FindTargetChunks worker failed"));
      } else if (!*outcome) {
        record(std::move(outcome->error()));
      } else if (!error) {
        std::size_t at = batch.begin;
        for (TargetChunkResult& result : **outcome) gen->target_chunks[at++] = std::move(result);
      }
    }
    if (!finished.empty()) continue;
    if (!error) {
      if (co_await waiter.wait(child) == runtime::async::Wake::Cancelled) record(PatcherError::cancelled());
    } else {
      co_await waiter.wait();
    }
  }
  child.cancel();
  if (targets.use_count() != 1) fatal("target files still shared");
  if (existing.use_count() != 1) fatal("existing files still shared");
  gen->target_files = std::move(*targets);
  gen->existing_files = std::move(*existing);
  if (error) {
    log::debug(kTarget, "Target-chunk workers drained after interruption", {log::field("error", error->to_string())});
    co_return std::unexpected(std::move(*error));
  }
  if (gen->cancelled()) co_return std::unexpected(PatcherError::cancelled());
  co_return PatcherResult<void>{};
}

}  // namespace patcher::patch::planner
