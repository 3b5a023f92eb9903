/*
 * Turns a product id into a complete patch request. prepare_request loads the marker, resolves its
 * modules, has patch_request_parameters build the record from both, then replaces the record's
 * install root with the one the policy check returns. prepare_patch runs the same steps with a
 * fresh resolution and adds the combined download. The marker and the resolution are moved along
 * into PreparedPatch, so later steps work with the same data the record was built from.
 */
#include "duskline/operations/patch/prepare.hpp"

#include "duskline/errors/coded_error.hpp"
#include "duskline/operations/import_manifest.hpp"
#include "duskline/operations/install_root_policy/async.hpp"
#include "duskline/operations/module_selection.hpp"
#include "duskline/operations/patch/background.hpp"
#include "duskline/operations/patch/exclusions.hpp"
#include "duskline/operations/patch/metadata_layout.hpp"
#include "duskline/operations/resolve.hpp"
#include "duskline/state/installs_file.hpp"
#include "platform/environment.hpp"
#include "platform/process_text.hpp"
#include "runtime/log.hpp"

namespace duskline::operations::patch {

using errors::AgentResult;
using patcher::patch::updater::PatchRequestParameters;

// Runs synchronously on the calling thread and has two ways to fail, the manifest import and the
// slug check of the database path; both come before the record is begun, so no half-filled one is
// returned.
AgentResult<PatchRequestParameters> patch_request_parameters(const std::filesystem::path& data_root,
                                                            const std::string& install_root,
                                                            const install_metadata::InstallMetadata& metadata,
                                                            const registry_client::ResolveResponse& resolution) {
  auto imported = import_manifests(data_root, resolution, installed_module_ids(metadata.modules));
  if (!imported) return std::unexpected(std::move(imported.error()));
  auto database = patch_database_path(data_root, metadata.product_slug);
  if (!database) return std::unexpected(std::move(database.error()));

  PatchRequestParameters p;
  p.release_location = std::string(kImportedManifestLocation);
  // Taken as given, unchecked here: prepare_request overwrites it once the policy check has
  // passed.
  p.install_root = install_root;
  p.database_path = platform::utf8_lossy(database->string());
  p.manifest_sources = std::move(imported->sources);
  ensure_default_deletion_exceptions(p.deletion_exceptions);
  ensure_default_file_exceptions(p.unknown_exclusions);
  merge_deletion_exceptions(metadata.deletion_exceptions, p.unknown_exclusions);
  p.endpoint_groups = std::move(imported->endpoint_groups);
  p.progress_stall_timeout_secs = 0;
  // Editor installs and products with background content keep the files
  // neither the manifest nor the database knows.
  const bool keep_unknown =
      resolution.product_profile == registry_client::ProductProfile::Editor || !resolution.background_modules.empty();
  // Only the first switch depends on the product: an Editor install, or one with background
  // modules, gets {1, 1, 1, 0}, any other {0, 1, 1, 0}.
  p.verifier_switches = {static_cast<std::uint8_t>(keep_unknown ? 1 : 0), 1, 1, 0};
  p.no_automatic_repair = false;
  p.repair_before_update = false;
  p.repair_switch = false;
  p.finish_after_database_load = false;
  return p;
}

boost::asio::awaitable<AgentResult<PreparedPatch>> prepare_request(PatchContext context, runtime::Uuid product_id,
                                                                   bool fresh, runtime::CancellationToken token) {
  // These references stay valid across the suspensions below because the context is a by-value
  // parameter, and the coroutine frame keeps its shared_ptr to the state alive.
  auto& state = *context.state;
  auto& pool = *context.pool;
  const state::InstallsAccess access{{&pool, context.files}, &state.install_files_lock, platform::paths::native_flavour()};
  auto found = co_await state::load_install_metadata(access, state.data_root, product_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Two layers of result: an error means the lookup itself failed, while an empty optional means
  // it worked and found no install for the product.
  if (!*found)
    co_return std::unexpected(errors::CodedError{errors::ErrorCode::ProductNotInstalled,
                                                 "install metadata missing for product " + product_id.to_string(), std::nullopt}
                                  .into_error());
  auto metadata = std::move((*found)->metadata);
  const std::string install_root_text = std::move((*found)->install_root);

  const ResolveContext resolve{state.registry, &pool, state.config.os, state.config.arch};
  // Must come before the record is filled: resolve_modules reconciles the module list inside this
  // local metadata, and patch_request_parameters picks the manifests to import from that list.
  auto resolution = co_await resolve_modules(resolve, metadata, fresh, token);
  if (!resolution) co_return std::unexpected(std::move(resolution.error()));

  auto parameters = patch_request_parameters(state.data_root, install_root_text, metadata, *resolution);
  if (!parameters) co_return std::unexpected(std::move(parameters.error()));

  auto install_root = co_await install_root_policy::check_launcher_paths_async(
      pool, token, install_root_policy::host_policy(platform::process_environment()), install_root_text);
  if (!install_root) co_return std::unexpected(std::move(install_root.error()));
  // The record and PreparedPatch::install_root both take the checked root, so the two agree even
  // where it differs from the text in the installs file.
  parameters->install_root = *install_root;

  co_return PreparedPatch{std::move(*parameters), std::filesystem::path(*install_root), std::move(metadata),
                          std::move(*resolution)};
}

boost::asio::awaitable<AgentResult<PreparedPatch>> prepare_patch(PatchContext context, runtime::Uuid product_id,
                                                                 runtime::CancellationToken token) {
  auto prepared = co_await prepare_request(context, product_id, true, token);
  if (!prepared) co_return prepared;
  // The request is already complete here, so a failure costs only the combined download and the
  // prepared patch is still returned. prepare_request received its own copy of the context, which
  // leaves context.state usable.
  if (auto opened = co_await background::open_combined_download(context.state, *context.pool, prepared->resolution); !opened)
    runtime::log::warn(kPatchTarget, "failed opening the combined download: " + opened.error().alternate());
  co_return prepared;
}

}  // namespace duskline::operations::patch
