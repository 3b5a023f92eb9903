#include "patcher/patch/planner/file_jobs.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "patcher/patch/planner/huge_reserve.hpp"
#include "runtime/processors.hpp"
#include "patcher/patch/planner/steps.hpp"
#include "runtime/async/completion.hpp"
#include "runtime/async/notify.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"
#include "runtime/async/task.hpp"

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

using Found = ManifestChunkIndex::Found;

// The chunk index is asked for every chunk id of every target before the
// batches run, in `parts` runs on the pool at once, each over the ids of a
// range of targets with about the same number of chunks: a long list is
// looked up region by region of the index (see find_sizes), where one
// batch's few thousand ids would read a large index at random. `first[t]`:
// the place of target t's first answer in `sizes` (one more place than
// targets, holding the total). The runs hold plain pointers: every run has
// ended (drained on cancellation) before this returns.
boost::asio::awaitable<PatcherResult<void>> look_up_chunks(const std::vector<File>* files, const ManifestChunkIndex& index,
                                                           std::span<const TargetFile> targets,
                                                           std::span<const std::uint64_t> first, std::span<Found> sizes,
                                                           std::size_t parts, runtime::BlockingPool& pool,
                                                           const runtime::CancellationToken& token) {
  using PartResult = runtime::BlockingResult<PatcherResult<void>>;
  if (files == nullptr || first.back() == 0) co_return PatcherResult<void>{};
  auto executor = co_await boost::asio::this_coro::executor;
  const std::uint64_t total = first.back();
  std::vector<std::shared_ptr<runtime::async::Completion<PartResult>>> done;
  std::size_t begin = 0;
  for (std::size_t k = 0; k < parts && begin < targets.size(); ++k) {
    std::size_t end = targets.size();
    if (k + 1 < parts) {
      const std::uint64_t goal = total / parts * (k + 1);
      end = static_cast<std::size_t>(std::lower_bound(first.begin() + static_cast<std::ptrdiff_t>(begin) + 1,
                                                      first.end() - 1, goal) -
                                     first.begin());
    }
    auto part = [files, index = &index, targets, first, sizes, begin, end](const runtime::CancellationToken& job) {
      if (job.is_cancelled()) return PatcherResult<void>(std::unexpected(PatcherError::cancelled()));
      std::vector<std::int64_t> ids;
      ids.reserve(first[end] - first[begin]);
      for (std::size_t t = begin; t < end; ++t) {
        const std::uint64_t file = targets[t].manifest_file_index;
        if (file < files->size()) ids.insert(ids.end(), (*files)[file].chunk_ids.begin(), (*files)[file].chunk_ids.end());
      }
      index->find_sizes(ids, sizes.subspan(first[begin], ids.size()));
      return PatcherResult<void>{};
    };
    auto completion = std::make_shared<runtime::async::Completion<PartResult>>();
    done.push_back(completion);
    ::runtime::async::co_spawn(
        executor,
        [](runtime::BlockingPool& on, runtime::CancellationToken cancel, decltype(part) fn,
           std::shared_ptr<runtime::async::Completion<PartResult>> out) -> boost::asio::awaitable<void> {
          out->set(co_await runtime::run_blocking(on, std::move(cancel), std::move(fn)));
        }(pool, token, std::move(part), completion),
        boost::asio::detached);
    begin = end;
  }
  // Every run is waited for, also after a failure.
  PatcherResult<void> result;
  for (const auto& completion : done) {
    PartResult outcome = co_await runtime::async::Completion<PartResult>::wait(completion);
    if (!result) continue;
    if (!outcome) {
      result = std::unexpected(outcome.error().kind == runtime::BlockingErrorKind::Cancelled
                                   ? PatcherError::cancelled()
                                   : PatcherError::invalid_state("chunk lookup worker failed"));
    } else if (!*outcome) {
      result = std::move(*outcome);
    }
  }
  co_return result;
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
  if (limit == 0) limit = std::max<std::size_t>(1, runtime::usable_processors());

  const std::vector<File>* files = gen->reader->files();
  auto chunk_count = [&](std::size_t i) -> std::uint64_t {
    const std::uint64_t index = (*targets)[i].manifest_file_index;
    return files != nullptr && index < files->size() ? (*files)[index].chunk_ids.size() : 0;
  };

  // The place of every target's first chunk answer; a target with a bad
  // file index has none (its worker reports it).
  auto first = std::make_shared<std::vector<std::uint64_t>>();
  reserve_huge(*first, targets->size() + 1);
  first->push_back(0);
  for (std::size_t i = 0; i < targets->size(); ++i) first->push_back(first->back() + chunk_count(i));
  auto sizes = std::make_shared<std::vector<Found>>();
  reserve_huge(*sizes, first->back());
  sizes->resize(first->back());
  PatcherResult<void> looked_up =
      co_await look_up_chunks(files, *gen->chunk_index, *targets, *first, *sizes, limit, pool, child);

  std::optional<PatcherError> error;
  if (!looked_up) {
    error.emplace(std::move(looked_up.error()));
    child.cancel();
  }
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
                  sizes, found = std::span<const Found>(sizes->data() + (*first)[next], (*first)[end] - (*first)[next]),
                  begin = next, end, child, mailbox, context]() mutable {
        log::ContextGuard guard(context);
        std::optional<BatchResult> out;
        try {
          out.emplace(find_target_chunks(*reader, *index, found, std::span(targets->data() + begin, end - begin),
                                         *existing, lookup.get(), child));
        } catch (...) {
          out.reset();
        }
        // The loop hands the lists back unshared once every worker has posted.
        reader.reset();
        index.reset();
        sizes.reset();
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
