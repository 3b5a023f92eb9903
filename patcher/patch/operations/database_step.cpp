/*
 * Loads the patch database and decides when its file may be deleted and made anew.
 * load_patch_database first opens it with recreation off, and calls load_database again with
 * recreation on only if the caller allows it and is_unreadable_database recognises the error. That
 * check follows the error's chain of causes down to the SQLite codes.
 */
#include "patcher/patch/operations/database_step.hpp"

#include "patcher/patch/operations/load_database.hpp"

// g++ 12 misreads these coroutine frames as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace patcher::patch::updater {

namespace {

constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;

bool unreadable_code(int code) {
  // SQLite's extended codes keep the primary code in their low byte: 267 & 0xFF is 11, so a
  // specific kind of corruption matches too.
  const int primary = code & 0xFF;
  return primary == kSqliteCorrupt || primary == kSqliteNotADatabase;
}

}  // namespace

bool is_unreadable_database(const PatcherError& error) {
  // Errors get wrapped with context on their way up, so the telling one may lie several causes
  // deep.
  for (const PatcherError* e = &error; e != nullptr; e = e->source()) {
    if (const auto* s = e->get_if<PatcherError::Sqlite>(); s && unreadable_code(s->error.code)) return true;
    if (const auto* s = e->get_if<PatcherError::Sql>(); s && unreadable_code(s->code)) return true;
    if (const auto* db = e->get_if<PatcherError::PatchDatabase>()) {
      const bool found = std::visit(
          [](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, db_error::InvalidApplicationId>) {
              return true;
            } else if constexpr (requires { v.source.code; }) {
              // Chosen for the alternatives that carry a SQLite code in `source.code`; those
              // without one fall through to false.
              return unreadable_code(v.source.code);
            } else {
              return false;
            }
          },
          db->error.value);
      if (found) return true;
    }
  }
  return false;
}

boost::asio::awaitable<PatcherResult<std::shared_ptr<database::PatchDatabase>>> load_patch_database(
    std::filesystem::path path, bool allow_recreate, const PatcherConfig& config,
    std::shared_ptr<::patcher::events::EventEmitter> emitter, runtime::BlockingPool& blocking,
    runtime::CancellationToken token) {
  namespace pl = ::patcher::patch::patcher;
  pl::DatabaseLoadSettings settings;
  settings.options = config.database_open_options();
  // Fractions of a second survive down to whole milliseconds: 0.5 becomes 500, while 0.0004 is cut
  // to 0.
  settings.delete_retry.first_delay =
      std::chrono::milliseconds(static_cast<std::int64_t>(config.file_retry_first_delay_secs * 1000));
  settings.delete_retry.max_delay =
      std::chrono::milliseconds(static_cast<std::int64_t>(config.file_retry_max_delay_secs * 1000));
  settings.delete_retry.max_retries = std::max(config.file_retry_count, 0);
  // Holds its own reference to the emitter; without an emitter the events are dropped.
  settings.emit = [emitter](pl::DatabaseLoadEvent event, const std::string& shown) {
    if (!emitter) return;
    if (event == pl::DatabaseLoadEvent::Creating) {
      emitter->emit(::patcher::events::event::DatabaseCreating{shown});
    } else {
      emitter->emit(::patcher::events::event::DatabaseReset{shown});
    }
  };
  auto first = co_await pl::load_database(path, false, settings, blocking, token);
  // An empty path means an in-memory database, which has no file to replace.
  if (first || !allow_recreate || path.empty() || !is_unreadable_database(first.error())) co_return first;
  co_return co_await pl::load_database(path, true, settings, blocking, token);
}

}  // namespace patcher::patch::updater
