#pragma once
// DatabaseAhead: the install's patch database opened and read while the
// release manifest loads, so that an up-to-date install does not wait for
// those reads after it: the first verification's database scans and the
// planner's chunk rows, read on the handle the update then uses, with
// nothing written in between.
//
// A release that fails to load must leave the database as it was. So only
// a file that opens unchanged is taken ahead (PatchDatabase::OpenExisting);
// a missing, fresh, damaged or interrupted database is loaded after the
// manifest as before, and a run that ends before its database step ends the
// reads and closes the database unwritten (discard).

#include <utility>  // before the asio headers, which use std::exchange
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "patcher/patch/database/patch_database.hpp"
#include "patcher/patch/verifier/database_scans_ahead.hpp"
#include "runtime/async/completion.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace patcher::patch::updater {

// The planner's chunk rows, read beside a verification.
struct ChunkRows {
  PatcherResult<std::vector<database::SourceChunkRow>> value;
};
using ChunkRowsDone = runtime::async::Completion<ChunkRows>;

// Reads the chunk rows of `database` into `done` (taking those offered to
// `handoff`, when given and offered).
boost::asio::awaitable<void> read_chunk_rows(std::shared_ptr<database::PatchDatabase> database,
                                             runtime::CancellationToken token, std::shared_ptr<ChunkRowsDone> done,
                                             std::shared_ptr<database::ChunkRowsHandoff> handoff = {});

class DatabaseAhead {
 public:
  // Starts opening `path` and, once it is open, the reads: the scans as a
  // verification with `scan_parameters` makes them (their database is
  // replaced by the one opened), then the chunk rows. All under `token`.
  static std::shared_ptr<DatabaseAhead> start(boost::asio::any_io_executor executor, std::filesystem::path path,
                                              database::DatabaseOpenOptions options, runtime::BlockingPool& blocking,
                                              verifier::VerifyParameters scan_parameters,
                                              runtime::CancellationToken token);

  // Waits for the open and hands over the database, or null when it was not
  // opened ahead (it is then loaded as usual). Once.
  boost::asio::awaitable<std::shared_ptr<database::PatchDatabase>> take_database();

  // The reads of the database handed over (null before, or when none was).
  const database::PatchDatabase* database() const { return reads_.database; }
  std::shared_ptr<const verifier::DatabaseScansAhead> scans() const { return reads_.scans; }
  std::shared_ptr<ChunkRowsDone> chunk_rows() const { return reads_.chunk_rows; }
  // Cancels the reads that have not ended.
  void cancel_reads() const { token_.cancel(); }

  // Waits until every read has ended, its result taken or not: then none
  // holds the database any more. Once.
  boost::asio::awaitable<void> finished();

  // For a run that ends before it takes the database: ends the reads and
  // closes the database without writing to it.
  boost::asio::awaitable<void> discard();

  struct Reads {
    const database::PatchDatabase* database = nullptr;
    std::shared_ptr<const verifier::DatabaseScansAhead> scans;
    std::shared_ptr<ChunkRowsDone> chunk_rows;
    std::shared_ptr<runtime::async::Completion<bool>> chunk_rows_ended;
  };

 private:
  explicit DatabaseAhead(runtime::CancellationToken token) : token_(std::move(token)) {}
  static boost::asio::awaitable<void> open_and_read(std::shared_ptr<DatabaseAhead> self, std::filesystem::path path,
                                                    database::DatabaseOpenOptions options,
                                                    runtime::BlockingPool& blocking,
                                                    verifier::VerifyParameters scan_parameters);

  runtime::CancellationToken token_;
  std::shared_ptr<runtime::async::Completion<std::shared_ptr<database::PatchDatabase>>> opened_ =
      std::make_shared<runtime::async::Completion<std::shared_ptr<database::PatchDatabase>>>();
  bool taken_ = false;
  Reads reads_;  // set with the open, before `opened_`
};

}  // namespace patcher::patch::updater
