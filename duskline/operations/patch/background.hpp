#pragma once
// The product's background record against a fresh resolution, and the
// combined download: one "download" progress over the foreground patch and
// the background content still to fetch.
//
// Record fields: `pinned_manifest_id` is a background module's target,
// `manifest_id` the manifest downloaded completely (set by the background
// download once done). The refresh functions change a copy of the loaded
// record; whoever saves it holds the agent's background record lock across
// load, change and save, and saves only when `differs` says so.

#include <memory>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/background_download/record.hpp"
#include "duskline/errors/agent_error.hpp"
#include "duskline/registry_client/resolve_types.hpp"
#include "duskline/state/app_state.hpp"
#include "runtime/blocking_pool.hpp"

namespace duskline::operations::patch::background {

// One entry per background module that has a manifest id, in resolution
// order, pinned to that id; the id downloaded completely carries over from
// the old entry of the same module (none for a module new to the record).
void refresh_record_modules(background_download::BackgroundRecord& record,
                            const std::vector<registry_client::ResolvedModule>& background_modules);
// The slugs of the foreground modules.
void refresh_base_module_slugs(background_download::BackgroundRecord& record,
                               const std::vector<registry_client::ResolvedModule>& modules);
// Modules compared in order, the sets as sets, the persisted passes whole.
bool differs(const background_download::BackgroundRecord& a, const background_download::BackgroundRecord& b);

// The pass's identity: module id -> manifest id text of every module with a
// manifest id, foreground first, then background (a later entry wins).
std::map<patch_state::ProductId, std::string> target_map(const registry_client::ResolveResponse& resolution);

// Reads the product's background record (absent: empty). When every
// background module is downloaded at its current manifest (or there is
// none), closes the product's download pass; otherwise opens it for the
// target map (continuing the stored pass when its target is equal) and,
// when the pass does not know the background bytes left, spawns
// estimate_combined_download on the caller's executor without waiting.
// Fails only with the record load's error.
boost::asio::awaitable<errors::AgentResult<void>> open_combined_download(std::shared_ptr<state::AppState> state,
                                                                         runtime::BlockingPool& pool,
                                                                         const registry_client::ResolveResponse& resolution);

// The estimate task: records the background estimate's compressed bytes in
// the pass it was started for (dropped when that pass was replaced or
// closed, or already knows them) and publishes the pass's progress.
boost::asio::awaitable<void> estimate_combined_download(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool,
                                                        registry_client::ResolveResponse resolution,
                                                        std::map<patch_state::ProductId, std::string> target);

}  // namespace duskline::operations::patch::background
