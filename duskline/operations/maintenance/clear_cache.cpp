/*
 * Deletes the cache folders of one installed product. clear_cache asks whether the game runs,
 * looks up the install, removes the root's Cache, and only then fetches the product detail, whose
 * profile decides the remaining folders. Each removal runs on the blocking pool and is awaited
 * before the next starts, and the first failure ends the run. remove_tree does the deleting, while
 * its blocking wrapper adds context to errors and counts a missing folder as success.
 */
#include "duskline/operations/maintenance/clear_cache.hpp"

#include "duskline/registry_client/cached_reads.hpp"
#include "duskline/unreal_ini_config/location.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::operations::maintenance {

namespace {

using errors::AgentError;
using errors::AgentResult;
using errors::CodedError;
using errors::ErrorCode;

// What is below `path`, deepest first, then `path` itself; a link is
// removed as the entry it is.
platform::IoResult<void> remove_tree(platform::FileSystem& fs, const std::filesystem::path& path) {
  // The status must be the link's own. A link then takes the remove_file branch, and the recursion
  // cannot leave the tree.
  auto status = fs.symlink_status(path);
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->kind != platform::EntryKind::Directory) return fs.remove_file(path);
  auto listing = fs.list_directory(path);
  if (!listing) return std::unexpected(std::move(listing.error()));
  // All names are gathered before anything is deleted, because removing entries while a listing is
  // being read can make it miss some.
  std::vector<std::string> names;
  while (true) {
    auto entry = (*listing)->next();
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) break;
    names.push_back(std::move((*entry)->name));
  }
  // Closing the listing here keeps the recursion from holding one open per level, and an open
  // handle can block the removal of its directory on some platforms.
  listing->reset();
  // An entry that vanished after the listing is already gone as wanted, so NotFound is passed
  // over. Any other error stops at once and leaves the later siblings in place.
  for (const auto& name : names)
    if (auto removed = remove_tree(fs, path / name); !removed && removed.error().kind != runtime::IoErrorKind::NotFound) return removed;
  return fs.remove_directory(path);
}

}  // namespace

std::vector<std::filesystem::path> cache_directories(const std::filesystem::path& install_root, registry_client::ProductProfile profile,
                                                     const std::optional<std::filesystem::path>& local_app_data) {
  std::optional<std::filesystem::path> base;
  if (profile == registry_client::ProductProfile::Live) base = local_app_data;
  if (profile == registry_client::ProductProfile::Development) base = install_root;
  std::vector<std::filesystem::path> out;
  // Without a base the list is empty, so the last loop in clear_cache does nothing and the call
  // still succeeds.
  if (base)
    for (auto name : unreal_ini_config::kGameFolders) out.push_back(*base / name / "Saved" / "Cache");
  return out;
}

AgentResult<void> remove_cache_directory_blocking(platform::FileSystem& fs, const std::filesystem::path& directory) {
  auto removed = remove_tree(fs, directory);
  if (!removed && removed.error().kind != runtime::IoErrorKind::NotFound)
    return std::unexpected(AgentError(std::move(removed.error())).with_context("removing cache directory " + directory.string()));
  return {};
}

namespace {

// The context is a reference held across a suspension. That works because clear_cache owns it in
// its own frame and awaits this call; starting this coroutine detached would break it.
boost::asio::awaitable<AgentResult<void>> remove_cache_directory(const OperationContext& context, std::filesystem::path directory) {
  auto done = co_await runtime::run_blocking(*context.pool, {}, [fs = context.fs, directory](const runtime::CancellationToken&) {
    return remove_cache_directory_blocking(*fs, directory);
  });
  // Two results are nested here: the outer one tells whether the task ran to its end, the inner
  // one how the removal went.
  if (done) co_return std::move(*done);
  co_return std::unexpected(AgentError(runtime::IoError::custom(runtime::IoErrorKind::Other, "background task failed"))
                                .with_context("removing cache directory " + directory.string()));
}

}  // namespace

boost::asio::awaitable<AgentResult<void>> clear_cache(OperationContext context, runtime::Uuid product_id, GameRunning running) {
  if (co_await running(product_id))
    co_return std::unexpected(
        errors::into_error(CodedError{ErrorCode::PatcherBusy, "cannot clear cache while the game is running", std::nullopt}));
  auto install = co_await state::load_install_metadata(context.installs(), context.state->data_root, product_id);
  if (!install) co_return std::unexpected(std::move(install.error()));
  if (!*install)
    co_return std::unexpected(errors::into_error(
        CodedError{ErrorCode::ProductNotInstalled, "install metadata missing for product " + product_id.to_string(), std::nullopt}));
  const std::filesystem::path root = (*install)->install_root;
  if (auto removed = co_await remove_cache_directory(context, root / "Cache"); !removed) co_return removed;

  auto detail = co_await registry_client::cached_get_product(context.state->registry, *context.pool, product_id, false, {});
  if (!detail) co_return std::unexpected(std::move(detail.error()).with_context("fetching product detail for cache maintenance"));
  for (const auto& dir : cache_directories(root, detail->product.product_profile, unreal_ini_config::local_app_data_dir(context.env)))
    if (auto removed = co_await remove_cache_directory(context, dir); !removed) co_return removed;
  co_return AgentResult<void>{};
}

}  // namespace duskline::operations::maintenance
