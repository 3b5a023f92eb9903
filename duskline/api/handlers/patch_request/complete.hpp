#pragma once
// complete: the bookkeeping after a foreground patch succeeded, and the
// question whether it is still the newest version.
//
//   1. The install's Orvalinde.ok, reloaded under the install's marker lock,
//      takes the manifest ids just installed; the modules left for clean-up
//      are gone and the modules the resolution added are listed; everything
//      else on disk (deletion exceptions set meanwhile included) is kept.
//   2. The background record, under the background record lock, learns the
//      new version's background modules and foreground slugs and the
//      download pass; it is written only when it changed, and only when the
//      product has background modules or already has a record.
//   3. The background download supervisor is woken.
// A failure of 1 or 2 logs ERROR "failed to save manifest IDs: <chain>"
// (target duskline::api::handlers::patch_request), skips what follows of 1-3,
// and the patch still counts as successful.
//
//   4. The registry's manifest state, read now (a forced refresh), decides
//      up_to_date against the installed modules: those the marker holds
//      after the save, or those the save meant to write when it failed. No
//      install record or no answer counts as up to date. The read needs
//      nothing 1-3 write, so it is sent as they begin and runs beside them;
//      its answer is taken only once they are done.
//   5. Completed {up_to_date} goes to the product state.
// The result is whether another pass should follow; a pause during 4 gives
// "patcher request was paused".

#include <filesystem>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/install_metadata/install_metadata.hpp"
#include "duskline/operations/patch/context.hpp"
#include "duskline/patcher_worker/request.hpp"
#include "duskline/registry_client/resolve_types.hpp"

namespace duskline::api::handlers::patch_request {

// Step 1's change to the marker on disk (`current`), from the pass's
// reconciled `pass_metadata` and its resolution.
install_metadata::InstallMetadata installed_metadata(install_metadata::InstallMetadata current,
                                                     const install_metadata::InstallMetadata& pass_metadata,
                                                     const registry_client::ResolveResponse& resolution);

boost::asio::awaitable<errors::AgentResult<bool>> complete(const operations::patch::PatchContext& context,
                                                           const runtime::Uuid& product_id,
                                                           const patcher_worker::RequestHandle& request,
                                                           const std::filesystem::path& install_root,
                                                           const install_metadata::InstallMetadata& metadata,
                                                           const registry_client::ResolveResponse& resolution);

}  // namespace duskline::api::handlers::patch_request
