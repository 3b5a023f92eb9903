/*
 * Builds the planner's snapshot from whatever the caller already has: a complete snapshot is
 * passed through, a file snapshot gets only its chunks read, and otherwise both tables are read by
 * two spawned branches. The branches share a child of the caller's token, so the first failure
 * stops the other one. Each reports through its own Completion, and the reader waits for both
 * before it picks the result or the error to give back.
 */
#include "patcher/patch/database/planning_input_read.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/async/completion.hpp"
#include "runtime/async/task.hpp"

// g++ 12 misreads these coroutine frames as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace patcher::patch::database::planning_input_read {

namespace log = runtime::log;
using runtime::CancellationToken;
using runtime::async::Completion;

namespace {

// Carries a branch's outcome through its Completion as a plain value, whether it holds rows or an
// error.
template <class T>
struct Slot {
  PatcherResult<T> value;
};

// Runs one branch; a failure cancels the sibling through `shared`.
template <class T>
boost::asio::awaitable<void> branch(boost::asio::awaitable<PatcherResult<T>> work, CancellationToken shared,
                                    std::shared_ptr<Completion<Slot<T>>> done) {
  auto result = co_await std::move(work);
  // Cancelling comes before reporting, so the sibling is already told to stop when the reader
  // wakes up.
  if (!result) shared.cancel();
  done->set(Slot<T>{std::move(result)});
}

}  // namespace

boost::asio::awaitable<PatcherResult<FileSnapshot>> read_file_snapshot(std::shared_ptr<const PatchDatabase> db,
                                                                      CancellationToken token) {
  auto rows = co_await planner_reads::enumerate_files_with_canceler(*db, token);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // The rows are shared and const, so copies of the snapshot refer to one vector; the database is
  // held weakly and is not kept open by it.
  co_return FileSnapshot{db, std::make_shared<const std::vector<FileRow>>(std::move(*rows))};
}

boost::asio::awaitable<PatcherResult<PlanningInputSnapshot>> read_planning_input_snapshot(
    PlanningInput input, std::shared_ptr<const PatchDatabase> db, CancellationToken token) {
  // Returned as it came: neither the database nor the token is consulted.
  if (auto* snapshot = std::get_if<PlanningInputSnapshot>(&input)) co_return std::move(*snapshot);
  if (auto* files = std::get_if<FileSnapshot>(&input)) {
    auto chunks = co_await planner_reads::enumerate_source_chunks_with_canceler(*db, token);
    if (!chunks) co_return std::unexpected(PatcherError::with_context("Error streaming chunks", std::move(chunks.error())));
    co_return PlanningInputSnapshot{std::move(*files), std::move(*chunks)};
  }
  // The branches cancel this child rather than the caller's token, so a failed read does not look
  // like a cancellation by the caller.
  CancellationToken child = token.child();
  if (child.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  auto executor = co_await boost::asio::this_coro::executor;
  auto files_done = std::make_shared<Completion<Slot<FileSnapshot>>>();
  auto chunks_done = std::make_shared<Completion<Slot<std::vector<SourceChunkRow>>>>();
  auto ctx = span_context(log::current(), planner_reads::kTarget, "read_planning_input_snapshot");
  {
    log::ContextGuard context(ctx);  // both branches start under the span
    ::runtime::async::co_spawn(executor, branch(read_file_snapshot(db, child), child, files_done), boost::asio::detached);
    ::runtime::async::co_spawn(executor, branch(planner_reads::enumerate_source_chunks_with_canceler(*db, child), child, chunks_done),
                          boost::asio::detached);
  }
  // Both are awaited even if the first has failed: the chunk branch works on a plain reference to
  // *db, which this coroutine's shared_ptr keeps alive.
  auto files = co_await Completion<Slot<FileSnapshot>>::wait(files_done);
  auto chunks = co_await Completion<Slot<std::vector<SourceChunkRow>>>::wait(chunks_done);
  child.cancel();
  // A cancellation by the caller wins over everything else, even over two complete reads. The test
  // relies on child.cancel() not reaching up to token.
  if (token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
  if (!files.value && !chunks.value) {
    // With two failures, a cancelled file read is most likely the echo of the chunk read's
    // failure. If the chunks fail with an SQLite error and the files then stop as cancelled, the
    // SQLite error is the one reported.
    if (files.value.error().is<PatcherError::Cancelled>()) co_return std::unexpected(std::move(chunks.value.error()));
    co_return std::unexpected(std::move(files.value.error()));
  }
  if (!files.value) co_return std::unexpected(std::move(files.value.error()));
  if (!chunks.value) co_return std::unexpected(std::move(chunks.value.error()));
  co_return PlanningInputSnapshot{std::move(*files.value), std::move(*chunks.value)};
}

}  // namespace patcher::patch::database::planning_input_read
