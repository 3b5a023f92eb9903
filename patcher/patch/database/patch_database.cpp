/*
 * Opens, closes and purges the patch database and starts its transactions. The opening functions
 * do their file checks on the blocking pool and then meet in open_pool, which opens the first
 * SQLite connection there and puts it in a SqlitePool owned by the returned PatchDatabase. Closing
 * shuts that pool before the files beside the database are removed, and Purge keeps the same order
 * before it deletes the database and opens a new one in the same object.
 */
#include "patcher/patch/database/patch_database.hpp"

// g++ 12 misreads the coroutine frames of the larger awaitables below as a
// mismatched new/delete pair (the frame allocator pairs them correctly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "patcher/patch/database/maintenance.hpp"
#include "patcher/patch/database/schema.hpp"
#include "runtime/log.hpp"

namespace patcher::patch::database {

namespace log = runtime::log;
namespace fs = std::filesystem;

namespace patch_database {

// Appends to the text of the whole path, so "/data/patch.db" with "-wal" becomes
// "/data/patch.db-wal", the name SQLite uses. The path operators would add a directory level or
// replace the extension instead.
fs::path append_path_suffix(const fs::path& path, std::string_view suffix) {
  std::string text = path.native();
  text += suffix;
  return fs::path(std::move(text));
}

// Matches the exact name only; "/tmp/:memory:" is an ordinary file path.
bool is_memory_path(const fs::path& path) { return path == fs::path(":memory:"); }

namespace {

struct SideFile {
  bool exists = false;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};

// Looks at the entry itself without following a symbolic link. A status query that fails gives the
// default SideFile, with exists false.
SideFile inspect(platform::FileSystem& files, const fs::path& path) {
  auto st = files.symlink_status(path);
  if (!st) return {};
  // Rounds down to whole seconds. Integer division cuts toward zero, so one is taken off when the
  // remainder is negative: 1,500,000,000 ns gives 1, and -500,000,000 ns gives -1. Times before
  // the epoch then become 0, because the field is unsigned.
  const std::int64_t seconds = st->modified_ns / 1'000'000'000 - (st->modified_ns % 1'000'000'000 < 0 ? 1 : 0);
  return SideFile{true, st->size, seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds)};
}

// Whether `path` is a patch database in rollback-journal mode (its header's
// read and write versions 1; 2 is a write-ahead log, which a writable open
// switches) carrying our application id, with no journal (SQLite would roll
// it back) nor write-ahead log beside it. Blocking.
bool is_settled_patch_database(platform::FileSystem& files, const fs::path& path) {
  for (const char* side : {"-journal", "-wal"}) {
    auto st = files.symlink_status(append_path_suffix(path, side));
    // Only NotFound proves that the side file is absent, so any other error also rejects the
    // database.
    if (st || st.error().kind != runtime::IoErrorKind::NotFound) return false;
  }
  auto file = files.open(path, platform::OpenMode::Read);
  if (!file) return false;
  std::array<std::uint8_t, 100> header{};
  auto read = (*file)->read_at(0, header);
  // The SQLite header is 100 bytes long, so a shorter file, such as an empty one, is rejected
  // here.
  if (!read || *read != header.size()) return false;
  static constexpr char kMagic[16] = "SQLite format 3";  // with its NUL
  if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) return false;
  if (header[18] != 1 || header[19] != 1) return false;
  // SQLite stores header integers with the high byte first, so the bytes 0, 0, 1, 2 give 258. Each
  // byte is widened to unsigned 32 bits before the shift, which keeps the top byte out of a sign
  // bit.
  const std::uint32_t application_id = (std::uint32_t{header[68]} << 24) | (std::uint32_t{header[69]} << 16) |
                                       (std::uint32_t{header[70]} << 8) | std::uint32_t{header[71]};
  return application_id == static_cast<std::uint32_t>(schema::kApplicationId);
}

// Runs fn on the blocking pool so that the awaiting coroutine does not block its thread. If the
// job itself fails, a default-constructible result type yields its default value, which for
// SideFile means exists is false.
template <class F>
auto on_blocking(runtime::BlockingPool& blocking, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  auto handle = blocking.spawn(std::move(fn));
  auto outcome = co_await handle.join();
  if (!outcome) {
    if constexpr (std::is_default_constructible_v<T>) co_return T{};
  }
  co_return std::move(*outcome);
}

}  // namespace

boost::asio::awaitable<PatcherResult<PatchDatabase>> open_pool(fs::path path, DatabaseOpenOptions options,
                                                               bool writable, bool create,
                                                               runtime::BlockingPool& blocking);

// Checks the path before anything touches the disk; an in-memory database skips the file checks.
// Read-only opening requires the file to exist, while writable opening goes on without it.
boost::asio::awaitable<PatcherResult<PatchDatabase>> open(fs::path path, DatabaseOpenOptions options,
                                                          bool check_unclean_shutdown, bool writable,
                                                          runtime::BlockingPool& blocking) {
  if (path.empty()) co_return std::unexpected(PatcherError::database(db_error::EmptyFilename{}));
  platform::FileSystem& files = *options.file_system;
  const bool memory = is_memory_path(path);
  if (!memory) {
    if (!path.is_absolute()) co_return std::unexpected(PatcherError::database(db_error::RelativePath{}));
    if (!writable) {
      auto query = blocking.spawn([&files, path]() -> std::expected<bool, runtime::IoError> {
        auto st = files.symlink_status(path);
        if (st) return true;
        if (st.error().kind == runtime::IoErrorKind::NotFound) return false;
        return std::unexpected(std::move(st.error()));
      });
      auto exists = co_await query.join();
      // Three layers are unwrapped in turn: whether the job ran, whether the status query worked,
      // and whether the file is there.
      if (!exists) co_return std::unexpected(PatcherError::invalid_state("file system query failed"));
      if (!*exists) co_return std::unexpected(PatcherError::io(std::move(exists->error())));
      if (!**exists) co_return std::unexpected(PatcherError::database(db_error::FileNotFound{}));
    }
    if (check_unclean_shutdown) {
      auto journal = append_path_suffix(path, "-journal");
      auto inspect_journal = [&files, journal] { return inspect(files, journal); };
      SideFile j = co_await on_blocking(blocking, std::move(inspect_journal));
      // In truncate mode SQLite ends a transaction by cutting the journal to zero length, so an
      // empty journal is the normal remainder of a finished one and is removed. A journal with
      // content belongs to an unfinished transaction and is reported with its size and time.
      if (j.exists && j.size == 0) {
        auto remove_journal = [&files, journal] {
          (void)files.remove_file(journal);
          return true;
        };
        co_await on_blocking(blocking, std::move(remove_journal));
      } else if (j.exists) {
        co_return std::unexpected(PatcherError::database(db_error::UncleanShutdown{j.size, j.mtime}));
      }
      auto wal = append_path_suffix(path, "-wal");
      auto inspect_wal = [&files, wal] { return inspect(files, wal); };
      SideFile w = co_await on_blocking(blocking, std::move(inspect_wal));
      // Size does not matter here: even an empty write-ahead log counts as unclean, since SQLite
      // normally deletes it when the last connection closes.
      if (w.exists) co_return std::unexpected(PatcherError::database(db_error::UncleanShutdown{w.size, w.mtime}));
    }
  }
  co_return co_await open_pool(std::move(path), options, writable, true, blocking);
}

// Expects the caller to have checked the path. The first connection is opened before the pool is
// built, so an open error is returned without a PatchDatabase ever existing.
boost::asio::awaitable<PatcherResult<PatchDatabase>> open_pool(fs::path path, DatabaseOpenOptions options,
                                                               bool writable, bool create,
                                                               runtime::BlockingPool& blocking) {
  platform::FileSystem& files = *options.file_system;
  auto opener = blocking.spawn([path, options, writable, create] {
    return sqlite_pool::open_connection(path, options, writable, create);
  });
  auto opened = co_await opener.join();
  if (!opened) {
    co_return std::unexpected(PatcherError::invalid_state("SQLite open worker failed: " + opened.error().description));
  }
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  // The pool gets the executor of the coroutine that opens the database, along with the blocking
  // pool, which it holds by pointer and which must therefore outlive it.
  auto executor = co_await boost::asio::this_coro::executor;
  auto pool = std::make_unique<SqlitePool>(PoolRuntime{executor, &blocking}, std::move(**opened));
  co_return PatchDatabase(std::move(pool), std::move(path), writable, files);
}

}  // namespace patch_database

bool PatchDatabase::is_memory() const { return patch_database::is_memory_path(path_); }

boost::asio::awaitable<PatcherResult<PatchDatabase>> PatchDatabase::OpenWrite(fs::path path,
                                                                              DatabaseOpenOptions options,
                                                                              bool check_unclean_shutdown,
                                                                              runtime::BlockingPool& blocking) {
  runtime::log::Span span(runtime::log::Level::Info, "patcher::patch::database::patch_database", "PatchDatabase::OpenWrite");
  auto result = co_await patch_database::open(std::move(path), options, check_unclean_shutdown, true, blocking);
  co_return std::move(result);
}

// Opens for writing only if the header and the side files show a settled patch database, and
// passes create as false, unlike open. An empty path is not absolute either, so it also ends as
// RelativePath.
boost::asio::awaitable<PatcherResult<PatchDatabase>> PatchDatabase::OpenExisting(fs::path path,
                                                                                 DatabaseOpenOptions options,
                                                                                 runtime::BlockingPool& blocking) {
  // The same step as OpenWrite's, taken on a file that needs nothing else.
  runtime::log::Span span(runtime::log::Level::Info, kDatabaseTarget, "PatchDatabase::OpenWrite");
  if (!path.is_absolute() || patch_database::is_memory_path(path)) {
    co_return std::unexpected(PatcherError::database(db_error::RelativePath{}));
  }
  platform::FileSystem& files = *options.file_system;
  auto settled = blocking.spawn([&files, path] { return patch_database::is_settled_patch_database(files, path); });
  auto checked = co_await settled.join();
  // A job that failed and a check that said no give the same error, so the caller cannot tell them
  // apart.
  if (!checked || !*checked) {
    co_return std::unexpected(PatcherError::invalid_state("not a patch database that opens unchanged"));
  }
  co_return co_await patch_database::open_pool(std::move(path), options, true, false, blocking);
}

// Here an empty path is no error: the caller gets a new in-memory database, opened through
// OpenWrite. Any other path is opened read-only and has to exist.
boost::asio::awaitable<PatcherResult<std::shared_ptr<PatchDatabase>>> PatchDatabase::OpenRead(
    fs::path path, DatabaseOpenOptions options, runtime::BlockingPool& blocking, bool check_unclean_shutdown) {
  if (path.empty()) {
    auto db = co_await OpenWrite(":memory:", options, false, blocking);
    if (!db) co_return std::unexpected(PatcherError::with_context("Error creating patch database", std::move(db.error())));
    co_return std::make_shared<PatchDatabase>(std::move(*db));
  }
  log::info("patcher::patch::patcher::check::verification", fmt::format("Loading patch database {}", path.string()));
  auto db = co_await patch_database::open(path, options, check_unclean_shutdown, false, blocking);
  if (!db) co_return std::unexpected(PatcherError::with_context("Error loading patch database", std::move(db.error())));
  co_return std::make_shared<PatchDatabase>(std::move(*db));
}

// Takes the database by value, so the caller gives it up and its pool is destroyed when this
// coroutine ends.
boost::asio::awaitable<void> PatchDatabase::close(PatchDatabase database) {
  const bool written_file = database.writable_ && !database.is_memory();
  if (written_file) {
    (void)co_await sqlite_pool::run(database.pool(), runtime::CancellationToken{},
                                    [](Connection& c, const runtime::CancellationToken& token) {
                                      // Has to run while the pool is still open. Its result is
                                      // dropped, so a failure does not stop the closing.
                                      return maintenance::execute_batch(
                                          c, "PRAGMA optimize; PRAGMA synchronous=normal;", token);
                                    });
  }
  auto closed = co_await database.pool().close();
  if (!closed) {
    log::warn(maintenance::kMaintenanceTarget, "Failed to close patch database",
              {log::field("message", "Failed to close patch database"), log::field("error", error_text(closed.error()))});
    // Leaves the side files alone when closing failed, since a connection may still use them and
    // SQLite may need a journal for recovery.
    co_return;
  }
  if (written_file) {
    // Closing does not destroy the pool object, so its runtime is still there to supply the
    // blocking pool.
    co_await maintenance::remove_side_files(*database.file_system_, database.path_,
                                            *database.pool().runtime().blocking);
  }
}

// Skips the optimize batch and the removal of side files that close does for a written file, and
// so issues no statements of its own.
boost::asio::awaitable<void> PatchDatabase::close_unwritten(PatchDatabase database) {
  if (auto closed = co_await database.pool().close(); !closed) {
    log::warn(maintenance::kMaintenanceTarget, "Failed to close patch database",
              {log::field("message", "Failed to close patch database"), log::field("error", error_text(closed.error()))});
  }
}

// Closes the pool, deletes the files, opens a new database and moves it into the caller's object.
// If a step after the closing fails, the object keeps its closed pool and is of no use for further
// queries.
boost::asio::awaitable<PatcherResult<void>> PatchDatabase::Purge(PatchDatabase& database, DatabaseOpenOptions options) {
  if (!database.writable_) co_return std::unexpected(PatcherError::database(db_error::PurgeReadonly{}));
  if (auto closed = co_await database.pool().close(); !closed) co_return std::unexpected(std::move(closed.error()));
  runtime::BlockingPool& blocking = *database.pool().runtime().blocking;
  if (!database.is_memory()) {
    auto path = database.path_;
    auto& files = *database.file_system_;
    // An empty optional means the file was removed. The join adds its own layer, so a job that
    // failed and a removal that failed are reported as different errors.
    auto remover = blocking.spawn([&files, path]() -> std::optional<runtime::IoError> {
      if (auto removed = files.remove_file(path); !removed) return std::move(removed.error());
      return std::nullopt;
    });
    auto removed = co_await remover.join();
    if (!removed) co_return std::unexpected(PatcherError::invalid_state("file removal failed: " + removed.error().description));
    if (*removed) co_return std::unexpected(PatcherError::database(db_error::DeleteFileFailed{std::move(**removed)}));
    // A journal left here would sit beside the new file under the matching name, and SQLite could
    // take it for that file's own.
    co_await maintenance::remove_side_files(files, path, blocking);
  }
  // The unclean-shutdown check is off, as the side files were just dealt with. For an in-memory
  // database this step alone gives the empty replacement.
  auto reopened = co_await OpenWrite(database.path_, options, false, blocking);
  if (!reopened) co_return std::unexpected(std::move(reopened.error()));
  database = std::move(*reopened);
  co_return PatcherResult<void>{};
}

// The Transaction returned here is what the in-transaction file functions take as their first
// argument.
boost::asio::awaitable<PatcherResult<Transaction>> PatchDatabase::BeginTransaction() const {
  auto ctx = span_context(log::current(), kDatabaseTarget, "PatchDatabase::BeginTransaction", cpu_category());
  auto result = co_await sqlite_pool::begin_transaction(*pool_, ctx);
  co_return std::move(result);
}

}  // namespace patcher::patch::database
