/*
 * Opens a patch database for writing and, when allowed, replaces a file that cannot be opened.
 * load_database probes for the file to choose its log line and event, tries the open, and after a
 * failure deletes the database and its side files through delete_file before it opens the path
 * again. delete_file asks RetryPolicy::delay how long to wait between attempts. The probe and the
 * deletions run on the blocking pool, not on the coroutine's thread.
 */
#include "patcher/patch/operations/load_database.hpp"

#include <cerrno>
#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 misreads these coroutine frames as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace patcher::patch::patcher {

namespace log = runtime::log;
namespace fs = std::filesystem;
using database::PatchDatabase;

namespace {

constexpr std::string_view kTarget = "patcher::patch::patcher";

// Removes one file, retrying per the policy; an absent file counts as removed.
boost::asio::awaitable<PatcherResult<void>> delete_file(platform::FileSystem& files, fs::path path,
                                                        std::string context, const RetryPolicy& policy,
                                                        runtime::BlockingPool& blocking,
                                                        runtime::CancellationToken token) {
  // `retry` counts the failed attempts so far, so max_retries of 3 allows four attempts in all.
  for (int retry = 0;; ++retry) {
    // Checked before every attempt, the first included, so a cancelled run starts no further
    // deletion.
    if (token.is_cancelled()) co_return std::unexpected(PatcherError::with_context(context, PatcherError::cancelled()));
    auto remover = blocking.spawn([&files, path]() -> std::optional<runtime::IoError> {
      auto removed = files.remove_file(path);
      if (removed || removed.error().kind == runtime::IoErrorKind::NotFound) return std::nullopt;
      return std::move(removed.error());
    });
    auto outcome = co_await remover.join();
    // A pool task that gave no result is treated as an I/O error and goes through the same retries
    // as a failed removal.
    std::optional<runtime::IoError> failed = outcome ? std::move(*outcome) : runtime::IoError::from_errno(EIO);
    if (!failed) co_return PatcherResult<void>{};
    auto wait = policy.delay(retry);
    if (!wait) co_return std::unexpected(PatcherError::with_context(context, PatcherError::io(std::move(*failed))));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

std::optional<std::chrono::milliseconds> RetryPolicy::delay(int retry) const {
  if (retry >= max_retries) return std::nullopt;
  // With the defaults, retries 0, 1 and 2 wait 500, 1000 and 2000 ms, and retry 3 gets none. Were
  // max_retries 4, retry 3 would come to 4000 and be cut to 3000.
  double ms = static_cast<double>(first_delay.count()) * std::pow(factor, retry);
  // Capped while still a double: a high retry number can give a value too large for int64, and
  // converting that is undefined.
  ms = std::min(ms, static_cast<double>(max_delay.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

boost::asio::awaitable<PatcherResult<std::shared_ptr<PatchDatabase>>> load_database(
    fs::path path, bool allow_recreate, const DatabaseLoadSettings& settings, runtime::BlockingPool& blocking,
    runtime::CancellationToken token) {
  using Result = PatcherResult<std::shared_ptr<PatchDatabase>>;
  auto shared = [](PatcherResult<PatchDatabase> db) -> Result {
    if (!db) return std::unexpected(std::move(db.error()));
    return std::make_shared<PatchDatabase>(std::move(*db));
  };
  if (path.empty()) {
    auto db = co_await PatchDatabase::OpenWrite(":memory:", settings.options, true, blocking);
    co_return shared(std::move(db));
  }
  const std::string shown = path.string();
  // Dereferenced here, so a non-empty path needs a file system in the options.
  platform::FileSystem& files = *settings.options.file_system;
  auto probe = blocking.spawn([&files, path] { return files.symlink_status(path).has_value(); });
  auto exists = co_await probe.join();
  // A failed probe counts as no file. That affects only the log line and the event, not the open
  // below.
  if (exists && *exists) {
    log::info(kTarget, fmt::format("Loading patch database {}", shown));
  } else {
    log::info(kTarget, fmt::format("Creating patch database {}", shown));
    if (settings.emit) settings.emit(DatabaseLoadEvent::Creating, shown);
  }
  auto first = co_await PatchDatabase::OpenWrite(path, settings.options, allow_recreate, blocking);
  if (first || !allow_recreate) co_return shared(std::move(first));

  log::error(kTarget, fmt::format("Error opening existing database {}", shown),
             {log::field("error", first.error().to_string())});
  // The main file goes first: if it cannot be deleted, the loop stops and its journal and WAL stay
  // beside it for SQLite to recover from.
  const std::pair<std::string, std::string> victims[] = {
      {"", "Error deleting database"},
      {"-journal", "Error deleting database journal"},
      {"-wal", "Error deleting database WAL file"},
  };
  for (const auto& [suffix, context] : victims) {
    auto target = database::patch_database::append_path_suffix(path, suffix);
    auto deleted = co_await delete_file(files, target, context, settings.delete_retry, blocking, token);
    // Going on with a journal or WAL left behind could let SQLite apply old content to the new
    // file.
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  }
  // Sent once the files are gone but before the open, so a failed open can still follow it.
  if (settings.emit) settings.emit(DatabaseLoadEvent::Recreated, shown);
  auto reopened = co_await PatchDatabase::OpenWrite(path, settings.options, false, blocking);
  if (!reopened) {
    co_return std::unexpected(PatcherError::with_context("Error opening database for writing", std::move(reopened.error())));
  }
  co_return shared(std::move(reopened));
}

}  // namespace patcher::patch::patcher
