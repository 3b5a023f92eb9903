/*
 * Starts a verification's two database scans early and publishes their outcomes through
 * completions a later verification can wait on. Each scan runs as its own task with a private
 * slot. A detached coroutine passes the outcomes on to the public slots and then signals that both
 * scans have ended.
 */
#include "patcher/patch/verifier/database_scans_ahead.hpp"

#include "patcher/patch/verifier/scans.hpp"

// g++ 12 misreads these coroutine frames as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace patcher::patch::verifier {

namespace {

template <class T>
boost::asio::awaitable<void> forward(TaskSlot<T> from, TaskSlot<T> to) {
  to->set(co_await runtime::async::Completion<TaskOutcome<T>>::wait(from));
}

// Works in a fixed order: a consistency scan that finishes first is still published after the file
// rows. Setting ended last means that whoever sees it finds both slots filled.
boost::asio::awaitable<void> both_ended(TaskSlot<PatcherResult<DatabaseScanResult>> files_done,
                                        TaskSlot<PatcherResult<DatabaseScanResult>> files,
                                        TaskSlot<PatcherResult<ChunkConsistencyScanResult>> consistency_done,
                                        TaskSlot<PatcherResult<ChunkConsistencyScanResult>> consistency,
                                        std::shared_ptr<runtime::async::Completion<bool>> ended) {
  co_await forward(std::move(files_done), std::move(files));
  co_await forward(std::move(consistency_done), std::move(consistency));
  ended->set(true);
}

}  // namespace

std::shared_ptr<const DatabaseScansAhead> DatabaseScansAhead::start(boost::asio::any_io_executor executor,
                                                                    const VerifyParameters& parameters,
                                                                    runtime::CancellationToken token,
                                                                    runtime::BlockingPool& pool,
                                                                    std::shared_ptr<database::ChunkRowsHandoff> chunk_rows) {
  auto scans = std::make_shared<DatabaseScansAhead>();
  // The pointer and the two flags record what the scans were started for, so that matches() can
  // turn down a verification with another database or other settings.
  scans->database = parameters.database.get();
  scans->collect_known_paths = parameters.collect_known_paths;
  scans->exclude_unknown_paths = parameters.exclude_unknown_paths;
  // The public slots exist before any task starts, because the forwarding coroutine shares
  // ownership of them. They stay valid for it even if the caller drops the returned object.
  scans->files = std::make_shared<runtime::async::Completion<TaskOutcome<PatcherResult<DatabaseScanResult>>>>();
  scans->consistency =
      std::make_shared<runtime::async::Completion<TaskOutcome<PatcherResult<ChunkConsistencyScanResult>>>>();
  scans->ended = std::make_shared<runtime::async::Completion<bool>>();
  // Both queue on the database's one writing connection, the file rows
  // first: the verification waits for them first.
  auto files_done = start_task(executor, ScanDatabase(parameters, token.child(), &pool));
  auto consistency_done = start_task(executor, ScanChunkConsistency(parameters.database, token.child(), std::move(chunk_rows)));
  ::runtime::async::co_spawn(executor,
                             both_ended(std::move(files_done), scans->files, std::move(consistency_done),
                                        scans->consistency, scans->ended),
                             boost::asio::detached);
  // Returns while the scans may still be running; wait for ended before tearing down the pool they
  // use.
  return scans;
}

}  // namespace patcher::patch::verifier
