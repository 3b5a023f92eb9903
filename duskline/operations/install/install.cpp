/*
 * Carries one install from product lookup to listed root in a single coroutine. The product detail
 * supplies the slug and the module index; the module choice is checked against it, then the chosen
 * folder is resolved to a root. Two load-change-save rounds follow: the marker's, under the root's
 * lock, and the installs file's, under its own lock, awaited after the first is released. The
 * marker round also creates the folder and refuses a move without `allow_relink` before it saves.
 * A failing step returns its error at once, so the order of steps decides what is already on disk.
 */
#include "duskline/operations/install/install.hpp"

#include <fmt/format.h>

#include "duskline/background_download/store.hpp"
#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/operations/install_root_policy/async.hpp"
#include "duskline/operations/install_root_policy/registration.hpp"
#include "duskline/operations/module_selection.hpp"
#include "duskline/operations/modules/requested_modules.hpp"
#include "duskline/registry_client/cached_reads.hpp"
#include "duskline/state/app_state.hpp"
#include "duskline/state/installs_file.hpp"
#include "platform/paths/path_text.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::operations::install {
namespace {

using errors::AgentError;
using errors::AgentResult;
using errors::CodedError;
using errors::ErrorCode;

AgentError coded_refusal(ErrorCode code, std::string message) {
  return errors::into_error(CodedError{code, std::move(message), std::nullopt});
}

// One blocking job of the install's file work; a job that did not run to
// its end is an error of its own.
template <class F>
boost::asio::awaitable<AgentResult<void>> on_pool(runtime::BlockingPool& pool, const runtime::CancellationToken& token,
                                                   std::string_view what, F fn) {
  // Two results are nested here: the outer one says whether the job ran, the inner one is what
  // `fn` returned. `fn` is not given the token, so it cannot stop partway on a cancel.
  auto done = co_await runtime::run_blocking(pool, token, [fn = std::move(fn)](const runtime::CancellationToken&) { return fn(); });
  // The job ran, so its own success or error passes through as it is, without `what` added.
  if (done) co_return std::move(*done);
  if (done.error().kind == runtime::BlockingErrorKind::Cancelled)
    co_return std::unexpected(coded_refusal(ErrorCode::Cancelled, fmt::format("{} was cancelled", what)));
  co_return std::unexpected(AgentError::message(fmt::format("{} did not run", what)));
}

}  // namespace

// Parameters other than `pool` are taken by value and live in the coroutine frame across each
// co_await. The caller must keep `pool` and the file system behind `policy.fs` alive until the
// operation ends.
boost::asio::awaitable<AgentResult<InstallResponse>> install(std::shared_ptr<state::AppState> state,
                                                             runtime::BlockingPool& pool,
                                                             install_root_policy::PolicyContext policy,
                                                             InstallRequest request, runtime::CancellationToken token) {
  namespace irp = install_root_policy;
  const std::string requested_root(platform::paths::trim_unicode(request.install_root));
  const install_metadata::FileAccess files{&pool, policy.fs};
  // Points at the lock inside `state`, which the shared_ptr parameter keeps alive for the whole
  // coroutine.
  const state::InstallsAccess installs{files, &state->install_files_lock, policy.flavour};

  auto detail = co_await registry_client::cached_get_product(state->registry, pool, request.product_id, false, token);
  if (!detail) co_return std::unexpected(std::move(detail.error()).with_context("fetching product detail"));
  // A reference into `detail`, so `detail` must stay unmoved until the response has copied the
  // slug.
  const std::string& slug = detail->product.slug;

  // Maps module id to slug. It serves twice: to check the requested ids here and to name the
  // selected modules in the response.
  const auto index = modules::index_modules_by_id(detail->modules);
  auto selection = modules::requested_module_ids(index, request.module_ids);
  if (!selection) co_return std::unexpected(errors::into_error(std::move(selection.error())));
  if (auto required = modules::ensure_required_modules(detail->modules, *selection); !required)
    co_return std::unexpected(errors::into_error(std::move(required.error())));

  // The slug names folders below the data root: one that is no plain folder
  // name is refused before anything is created.
  auto manifests = background_download::store::manifests_dir(state->data_root, slug);
  // Only the path is worked out here; the folder itself is made after the later refusals have had
  // their turn.
  if (!manifests) co_return std::unexpected(std::move(manifests.error()));

  auto resolved = co_await irp::resolve_install_root_async(pool, token, policy, requested_root, slug);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const std::string root = std::move(*resolved);

  // The marker's load-change-save, under the root's lock.
  auto marker_lock = state->marker_locks.for_root(state::install_root_key(policy.flavour, state::clean_install_root(root)));
  auto marker_guard = co_await marker_lock->lock(token);
  if (!marker_guard) co_return std::unexpected(coded_refusal(ErrorCode::Cancelled, "install was cancelled"));

  auto marker = co_await install_metadata::load_install_metadata_file(files, install_metadata::marker_path(root));
  if (!marker) co_return std::unexpected(std::move(marker.error()));
  if (*marker && (*marker)->product_id != request.product_id)
    co_return std::unexpected(coded_refusal(ErrorCode::InstallRootWrongProduct,
                                            fmt::format("install_root {} already belongs to product {} ({})", root,
                                                        (*marker)->product_slug, (*marker)->product_id.to_string())));
  install_metadata::InstallMetadata metadata;
  // An old marker is carried on only when its id equals the one the registry returned; otherwise a
  // fresh record starts with that id.
  if (*marker && (*marker)->product_id == detail->product.id) {
    metadata = std::move(**marker);  // manifest ids and deletion exceptions survive
  } else {
    metadata.product_id = detail->product.id;
  }
  // Set on both branches, so a slug that changed in the registry reaches a marker that is carried
  // on.
  metadata.product_slug = slug;
  reconcile_installed_modules(metadata, *selection);

  auto existing = co_await state::load_install_metadata(installs, state->data_root, request.product_id);
  if (!existing) co_return std::unexpected(std::move(existing.error()));

  // Creates the folder, which has to exist before the marker is saved in it. The text returned
  // differs from `root` at most by trimmed outer white space.
  auto final_root = co_await irp::check_launcher_paths_async(pool, token, policy, root);
  if (!final_root) co_return std::unexpected(std::move(final_root.error()));
  const std::string& installed_at = *final_root;

  // No record means no move. A record at /games/a with the new root /games/b is one, and needs
  // `allow_relink`.
  const bool moves = *existing && (*existing)->install_root != installed_at;
  if (moves && !request.allow_relink)
    co_return std::unexpected(coded_refusal(ErrorCode::AlreadyInstalled,
                                            fmt::format("product {} is already installed at {}", request.product_id.to_string(),
                                                        (*existing)->install_root)));

  // The job captures copies of the pointer, the path and the slug, so it refers to nothing in the
  // coroutine frame.
  auto made = co_await on_pool(pool, token, "creating the manifests folder", [fs = policy.fs, dir = *manifests, slug]() -> AgentResult<void> {
    if (auto created = platform::create_directories(*fs, dir); !created)
      return std::unexpected(AgentError(std::move(created.error())).with_context(fmt::format("creating manifests dir for {}", slug)));
    return {};
  });
  if (!made) co_return std::unexpected(std::move(made.error()));

  InstallResponse response{detail->product.id, slug, installed_at, installed_module_ids(metadata.modules), {}};
  // Slugs can be fewer than ids: three ids of which the detail lacks one give two slugs, so the
  // two lists must not be paired by position.
  for (const auto& id : response.selected_module_ids)
    if (auto it = index.find(id); it != index.end()) response.selected_module_slugs.push_back(it->second);

  auto saved = co_await install_metadata::save_install_metadata_file(files, install_metadata::marker_path(installed_at), metadata);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Released before waiting for the installs-file lock, so other work on this root is not held up
  // by that wait.
  marker_guard->reset();

  // The installs file's load-change-save, under its lock.
  auto installs_guard = co_await state->install_files_lock.lock(token);
  if (!installs_guard) co_return std::unexpected(coded_refusal(ErrorCode::Cancelled, "install was cancelled"));
  // Filled only for a move; the register branch below does not read it.
  const std::string old_root = moves ? (*existing)->install_root : std::string();
  auto listed = co_await on_pool(pool, token, "listing the install root", [&] {
    return moves ? irp::relink_install_root(policy, installs, state->data_root, old_root, installed_at)
                 : irp::register_install_root(policy, installs, state->data_root, installed_at);
  });
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return response;
}

}  // namespace duskline::operations::install
