#pragma once
// PatchDatabase: one open patch database (its pool, path and mode).
//
// Opening runs every file-system query and the whole connection set-up on
// the blocking pool. The executor current at open time and the blocking pool
// handed in must outlive the database (they run its background close).
//
// A database opened for writing has one connection held in exclusive locking
// mode; one opened for reading from a file has two.

#include <utility>
#include <filesystem>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "patcher/patch/database/chunk_rows_handoff.hpp"
#include "patcher/patch/database/consistency_types.hpp"
#include "patcher/patch/database/open_options.hpp"
#include "patcher/patch/database/row_batch.hpp"
#include "patcher/patch/database/rows.hpp"
#include "patcher/patch/database/sqlite_pool.hpp"
#include "patcher/patch/database/transaction.hpp"

namespace patcher::patch::database {

inline constexpr std::string_view kDatabaseTarget = "patcher::patch::database::patch_database";

// A failed ReplaceFileChunks: its error, and whether it came from removing
// the old rows (else from recording the new ones or from the commit). With
// the file's row written alongside: whether the row failed, and whether in
// its lookup; `then`: the row written after the first write failed (that
// one is committed).
struct ChunkReplaceFailure {
  bool removing = false;
  PatcherError error;
  bool row = false;
  bool lookup = false;
  bool then = false;
};

// What follows a committed UpdateFileAndReplaceChunks on the database's
// thread: given the row written, it may give a preparation for the row's
// next write.
using RowPreparation = std::move_only_function<void(FileRow&)>;
using AfterRowWritten = std::move_only_function<std::optional<RowPreparation>(const FileRow&)>;

// A failed RemoveFileAndChunks: its error, and whether it came from removing
// the chunk rows (else from removing the file row or from the commit).
struct FileRemoveFailure {
  bool chunks = false;
  PatcherError error;
};

// A failed LookUpAndUpdateFile: its error, and whether it came from the
// lookup (else from writing the row).
struct FileUpdateFailure {
  bool lookup = false;
  PatcherError error;
};

class PatchDatabase {
 public:
  PatchDatabase(std::unique_ptr<SqlitePool> pool, std::filesystem::path path, bool writable,
                platform::FileSystem& file_system = platform::posix_file_system())
      : pool_(std::move(pool)), path_(std::move(path)), writable_(writable), file_system_(&file_system) {}
  PatchDatabase(PatchDatabase&&) noexcept = default;
  PatchDatabase& operator=(PatchDatabase&&) noexcept = default;

  SqlitePool& pool() const { return *pool_; }
  const std::filesystem::path& path() const { return path_; }
  bool writable() const { return writable_; }
  bool is_memory() const;

  // Opens (creating when missing) for writing.
  static boost::asio::awaitable<PatcherResult<PatchDatabase>> OpenWrite(std::filesystem::path path,
                                                                        DatabaseOpenOptions options,
                                                                        bool check_unclean_shutdown,
                                                                        runtime::BlockingPool& blocking);
  // Opens for writing only a file that is already a patch database in
  // rollback-journal mode with no journal or write-ahead log beside it: such
  // an open creates, initialises and rolls back nothing, so until something
  // writes through the handle the file stays exactly as it was (see
  // close_unwritten). Fails for anything else, a missing file included;
  // OpenWrite then handles the file.
  static boost::asio::awaitable<PatcherResult<PatchDatabase>> OpenExisting(std::filesystem::path path,
                                                                           DatabaseOpenOptions options,
                                                                           runtime::BlockingPool& blocking);
  // Opens an existing file for reading (the check); with an empty path, a
  // fresh in-memory database for writing.
  static boost::asio::awaitable<PatcherResult<std::shared_ptr<PatchDatabase>>> OpenRead(
      std::filesystem::path path, DatabaseOpenOptions options, runtime::BlockingPool& blocking,
      bool check_unclean_shutdown = true);

  // Optimises a written file, closes the pool (waiting for every session) and
  // then removes the side files of a written file. Never fails; a failed
  // close is logged and leaves the side files.
  static boost::asio::awaitable<void> close(PatchDatabase database);
  // Closes the pool (waiting for every session) of a database through which
  // nothing was written, without the maintenance of close, which writes.
  // Never fails; a failed close is logged.
  static boost::asio::awaitable<void> close_unwritten(PatchDatabase database);

  // Closes, deletes the file and its side files, and opens a fresh empty
  // database for writing in place of `database`.
  static boost::asio::awaitable<PatcherResult<void>> Purge(PatchDatabase& database, DatabaseOpenOptions options);

  boost::asio::awaitable<PatcherResult<Transaction>> BeginTransaction() const;

  // File records (file_operations.cpp). These run under a token of their
  // own: a caller stops them only by no longer waiting. UpdateFile and
  // LookUpAndUpdateFile of several callers at once share a transaction (see
  // RowBatch): each is still atomic, reported and committed on its own terms.
  boost::asio::awaitable<PatcherResult<std::optional<FileRow>>> GetFile(std::int64_t path_id) const;
  boost::asio::awaitable<PatcherResult<std::uint64_t>> UpdateFile(FileRow row) const;
  boost::asio::awaitable<PatcherResult<std::uint64_t>> RemoveFile(std::int64_t path_id) const;
  // GetFile for each path id in turn, as one database task; the rows (or no
  // row) in the order of the ids, or the first failure.
  boost::asio::awaitable<PatcherResult<std::vector<std::optional<FileRow>>>> GetFiles(
      std::vector<std::int64_t> path_ids) const;
  // GetFile and then UpdateFile of the row `prepare` makes of the one found
  // (a row of empty texts and zeros when there is none), as one database
  // task; gives back the row written. `prepare` runs on the database thread.
  boost::asio::awaitable<std::expected<FileRow, FileUpdateFailure>> LookUpAndUpdateFile(
      std::int64_t path_id, std::move_only_function<void(FileRow&)> prepare) const;
  // Removes all chunk rows of the path id, then its file row, atomically as
  // one database task: a failure changes nothing. Removals and other row
  // writes of several callers at once share a transaction (see RowBatch).
  boost::asio::awaitable<std::expected<void, FileRemoveFailure>> RemoveFileAndChunks(std::int64_t path_id) const;

  // Chunk records (chunk_operations.cpp). A range selects the rows whose
  // offset lies in [covering start, end), the covering start being the
  // offset of the chunk that contains byte `start`, if any. (0, INT64_MAX)
  // is the whole file.
  boost::asio::awaitable<PatcherResult<std::vector<ChunkRow>>> EnumerateFileChunks(std::int64_t path_id,
                                                                                   std::int64_t start,
                                                                                   std::int64_t end) const;
  // EnumerateFileChunks of each range in turn, as one database task; the
  // rows of each in the order asked, or the first failure.
  struct ChunkRange {
    std::int64_t path_id = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
  };
  boost::asio::awaitable<PatcherResult<std::vector<std::vector<ChunkRow>>>> EnumerateFilesChunks(
      std::vector<ChunkRange> ranges) const;
  boost::asio::awaitable<PatcherResult<std::uint64_t>> RemoveFileChunks(std::int64_t path_id, std::int64_t start,
                                                                        std::int64_t end) const;
  // Records the rows in one transaction of its own: all or nothing.
  boost::asio::awaitable<PatcherResult<void>> UpdateFileChunks(std::vector<ChunkRow> rows) const;
  // Removes the path id's rows in [start, end) as RemoveFileChunks does and
  // records `rows`, atomically, as one database task (the connection is
  // never held while the caller is suspended): readers see the old rows or
  // the new ones, and a failure changes nothing. Replacements and file-row
  // writes of several callers at once share a transaction (see RowBatch).
  boost::asio::awaitable<std::expected<void, ChunkReplaceFailure>> ReplaceFileChunks(std::int64_t path_id,
                                                                                     std::int64_t start,
                                                                                     std::int64_t end,
                                                                                     std::vector<ChunkRow> rows) const;
  // LookUpAndUpdateFile and then ReplaceFileChunks of the same path id as one
  // atomic write (the file row ahead of its chunk rows), sharing the batch's
  // transactions like them; gives back the row written. With `then`: once
  // that write is committed, `then` runs on the database's thread; the
  // preparation it gives, if any, is applied to the row in a write of the
  // next transaction, and the row given back is that one.
  boost::asio::awaitable<std::expected<FileRow, ChunkReplaceFailure>> UpdateFileAndReplaceChunks(
      std::int64_t path_id, RowPreparation prepare, std::int64_t start, std::int64_t end, std::vector<ChunkRow> rows,
      AfterRowWritten then = {}) const;

  // Reads only; the caller's token, when given, cancels it. With
  // `chunk_rows`, the rows are offered there too (consistency_scan::Options).
  boost::asio::awaitable<PatcherResult<ChunkConsistencyScan>> ScanChunkConsistency(
      std::optional<runtime::CancellationToken> token, std::shared_ptr<ChunkRowsHandoff> chunk_rows = {}) const;

  const RowBatch& row_batch() const { return *row_batch_; }

 private:
  std::unique_ptr<SqlitePool> pool_;
  std::shared_ptr<RowBatch> row_batch_ = std::make_shared<RowBatch>();
  std::filesystem::path path_;
  bool writable_ = false;
  platform::FileSystem* file_system_;
};

namespace patch_database {

boost::asio::awaitable<PatcherResult<PatchDatabase>> open(std::filesystem::path path, DatabaseOpenOptions options,
                                                          bool check_unclean_shutdown, bool writable,
                                                          runtime::BlockingPool& blocking);

// The path's text with `suffix` appended to its last component.
std::filesystem::path append_path_suffix(const std::filesystem::path& path, std::string_view suffix);

bool is_memory_path(const std::filesystem::path& path);

}  // namespace patch_database
}  // namespace patcher::patch::database
