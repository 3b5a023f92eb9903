/*
 * Opens a patch database on a coroutine of its own and starts two reads on it, the verifier's
 * scans and the planner's chunk rows, while the caller does other work. start spawns
 * open_and_read, which fills reads_ and then completes opened_; take_database waits for opened_,
 * so reads_ may be used once it returns. finished waits until both reads have let go of the
 * database, and discard cancels, waits and closes it unwritten for a run that stops early.
 */
#include "patcher/patch/operations/database_ahead.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "patcher/patch/database/planner_reads.hpp"
#include "runtime/async/task.hpp"
#include "runtime/log.hpp"

// g++ 12 misreads these coroutine frames as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace patcher::patch::updater {

namespace log = runtime::log;

namespace {

constexpr std::string_view kTarget = "patcher::patch::patcher";

// Sets `ended` only after the inner coroutine is gone, and with it the database reference moved
// into its frame. `done` completes earlier, while that reference still exists, so waiting for
// `done` alone is not enough before closing the database.
boost::asio::awaitable<void> read_chunk_rows_then(std::shared_ptr<database::PatchDatabase> database,
                                                  runtime::CancellationToken token,
                                                  std::shared_ptr<ChunkRowsDone> done,
                                                  std::shared_ptr<runtime::async::Completion<bool>> ended,
                                                  std::shared_ptr<database::ChunkRowsHandoff> handoff) {
  co_await read_chunk_rows(std::move(database), std::move(token), std::move(done), std::move(handoff));
  ended->set(true);
}

}  // namespace

boost::asio::awaitable<void> read_chunk_rows(std::shared_ptr<database::PatchDatabase> database,
                                             runtime::CancellationToken token, std::shared_ptr<ChunkRowsDone> done,
                                             std::shared_ptr<database::ChunkRowsHandoff> handoff) {
  auto rows = co_await database::planner_reads::enumerate_source_chunks_with_canceler(*database, std::move(token),
                                                                                      std::move(handoff));
  // An error is stored like any rows, so whoever waits for `done` is woken either way.
  done->set(ChunkRows{std::move(rows)});
}

std::shared_ptr<DatabaseAhead> DatabaseAhead::start(boost::asio::any_io_executor executor, std::filesystem::path path,
                                                    database::DatabaseOpenOptions options,
                                                    runtime::BlockingPool& blocking,
                                                    verifier::VerifyParameters scan_parameters,
                                                    runtime::CancellationToken token) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<DatabaseAhead> self(new DatabaseAhead(std::move(token)));
  ::runtime::async::co_spawn(
      executor, open_and_read(self, std::move(path), std::move(options), blocking, std::move(scan_parameters)),
      boost::asio::detached);
  return self;
}

boost::asio::awaitable<void> DatabaseAhead::open_and_read(std::shared_ptr<DatabaseAhead> self,
                                                          std::filesystem::path path,
                                                          database::DatabaseOpenOptions options,
                                                          runtime::BlockingPool& blocking,
                                                          verifier::VerifyParameters scan_parameters) {
  // A placeholder until the open assigns it. The block around the open ends the log span before
  // the reads start.
  PatcherResult<database::PatchDatabase> opened = std::unexpected(PatcherError::cancelled());
  {
    // The database step's open, taken early: logged where that step logs it.
    log::Span load(log::Level::Info, kTarget, "Patcher::LoadDatabase", {log::field("category", "cpu")});
    opened = co_await database::PatchDatabase::OpenExisting(std::move(path), std::move(options), blocking);
  }
  if (!opened) {
    log::debug(kTarget, "Patch database not opened ahead", {log::field("error", opened.error().to_string())});
    // Null tells take_database's caller to load the database the usual way. reads_ stays empty, so
    // finished then has nothing to wait for.
    self->opened_->set(nullptr);
    co_return;
  }
  auto db = std::make_shared<database::PatchDatabase>(std::move(*opened));
  auto executor = co_await boost::asio::this_coro::executor;
  scan_parameters.database = db;
  Reads& reads = self->reads_;
  // A raw pointer, so it does not count as a holder. A shared_ptr here would keep use_count above
  // one and stop the close in discard.
  reads.database = db.get();
  // The chunk rows' read queues behind the consistency scan on the one
  // connection, which hands it the rows it steps through anyway.
  auto handoff = std::make_shared<database::ChunkRowsHandoff>();
  reads.scans = verifier::DatabaseScansAhead::start(executor, scan_parameters, self->token_, blocking, handoff);
  reads.chunk_rows = std::make_shared<ChunkRowsDone>();
  reads.chunk_rows_ended = std::make_shared<runtime::async::Completion<bool>>();
  ::runtime::async::co_spawn(
      executor, read_chunk_rows_then(db, self->token_.child(), reads.chunk_rows, reads.chunk_rows_ended, std::move(handoff)),
      boost::asio::detached);
  // Gives up this frame's extra reference, so that only the reads and whoever takes the database
  // still hold it.
  scan_parameters.database.reset();
  // Completed last: a waiter may look at reads_ as soon as it wakes, so its fields must be in
  // place by then.
  self->opened_->set(std::move(db));
}

boost::asio::awaitable<std::shared_ptr<database::PatchDatabase>> DatabaseAhead::take_database() {
  // Marks the database as the caller's, so a later discard only cancels the reads and leaves
  // closing to that caller.
  taken_ = true;
  co_return co_await runtime::async::Completion<std::shared_ptr<database::PatchDatabase>>::wait(opened_);
}

boost::asio::awaitable<void> DatabaseAhead::finished() {
  // Both pointers are null when nothing was opened, and the wait is then over at once. Call this
  // after take_database, because reads_ is not filled before the open has ended.
  if (reads_.scans) (void)co_await runtime::async::Completion<bool>::wait(reads_.scans->ended);
  if (reads_.chunk_rows_ended) (void)co_await runtime::async::Completion<bool>::wait(reads_.chunk_rows_ended);
}

boost::asio::awaitable<void> DatabaseAhead::discard() {
  cancel_reads();
  if (taken_) co_return;
  // The open is given no token, so the cancel above does not reach it; it has to be waited for
  // before its result can be closed.
  auto db = co_await take_database();
  if (!db) co_return;
  co_await finished();
  // Nothing else holds it once the reads have ended; were it still held,
  // dropping it closes it in the background, unwritten all the same.
  if (db.use_count() == 1) co_await database::PatchDatabase::close_unwritten(std::move(*db));
}

}  // namespace patcher::patch::updater
