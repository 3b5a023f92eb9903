/*
 * Removes the journal and log files beside a database and runs SQL batches on a connection.
 */
#include "patcher/patch/database/maintenance.hpp"

#include "patcher/patch/database/patch_database.hpp"

namespace patcher::patch::database::maintenance {

boost::asio::awaitable<void> remove_side_files(platform::FileSystem& fs, std::filesystem::path path,
                                               runtime::BlockingPool& blocking) {
  for (std::string_view suffix : {"-journal", "-wal"}) {
    auto side = patch_database::append_path_suffix(path, suffix);
    // The job refers to fs, which must therefore outlive it, but owns its copy of the path.
    auto handle = blocking.spawn([&fs, side] { (void)fs.remove_file(side); });
    (void)co_await handle.join();
  }
}

PatcherResult<void> execute_batch(Connection& connection, std::string sql, const runtime::CancellationToken& token) {
  // The token is checked only here, before the batch starts.
  if (token.is_cancelled()) return std::unexpected(PatcherError::cancelled());
  if (auto r = connection.execute_batch(sql); !r) return std::unexpected(PatcherError::Sqlite{std::move(r.error())});
  return {};
}

}  // namespace patcher::patch::database::maintenance
