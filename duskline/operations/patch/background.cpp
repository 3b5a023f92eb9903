/*
 * Brings a product's background record in line with a fresh resolution and keeps the combined
 * download pass in step with it. The refresh functions edit the record they are given and save
 * nothing. open_combined_download reads the saved record for itself, so a caller that has changed
 * the record must save it first. The map from target_map identifies the pass: the detached
 * estimate carries the same map and compares it with the pass before writing its bytes there.
 */
#include "duskline/operations/patch/background.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "duskline/background_download/store.hpp"
#include "duskline/operations/patch/background_estimate.hpp"
#include "runtime/async/task.hpp"

namespace duskline::operations::patch::background {

using background_download::BackgroundModuleRecord;
using background_download::BackgroundRecord;

void refresh_record_modules(BackgroundRecord& record, const std::vector<registry_client::ResolvedModule>& background_modules) {
  std::vector<BackgroundModuleRecord> modules;
  for (const auto& m : background_modules) {
    // A module without a manifest id has nothing to pin. record_matches_selection skips the same
    // modules, so the two counts agree.
    if (!m.manifest_id) continue;
    BackgroundModuleRecord entry{m.module_id, m.module_slug, *m.manifest_id, std::nullopt};
    for (const auto& old : record.modules)
      if (old.module_id == m.module_id) {
        // The old pin is dropped but the completed id stays. An entry pinned to B and completed at
        // A, with C now resolved, becomes pinned to C and completed at A, so it counts as
        // unsettled.
        entry.manifest_id = old.manifest_id;
        break;
      }
    modules.push_back(std::move(entry));
  }
  record.modules = std::move(modules);
}

void refresh_base_module_slugs(BackgroundRecord& record, const std::vector<registry_client::ResolvedModule>& modules) {
  // Cleared first, or slugs of modules that left the foreground would stay in the set.
  record.base_module_slugs.clear();
  for (const auto& m : modules) record.base_module_slugs.insert(m.module_slug);
}

bool differs(const BackgroundRecord& a, const BackgroundRecord& b) { return !(a == b); }

std::map<patch_state::ProductId, std::string> target_map(const registry_client::ResolveResponse& resolution) {
  std::map<patch_state::ProductId, std::string> target;
  for (const auto* list : {&resolution.modules, &resolution.background_modules})
    for (const auto& m : *list)
      if (m.manifest_id) target[m.module_id.bytes] = *m.manifest_id;
  return target;
}

boost::asio::awaitable<errors::AgentResult<void>> open_combined_download(std::shared_ptr<state::AppState> state,
                                                                         runtime::BlockingPool& pool,
                                                                         const registry_client::ResolveResponse& resolution) {
  auto path = background_download::store::record_path(state->data_root, resolution.product_slug);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto loaded = co_await background_download::store::load(pool, *path);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const BackgroundRecord record = loaded->value_or(BackgroundRecord{});

  bool outstanding = false;
  for (const auto& m : resolution.background_modules) {
    if (!m.manifest_id) continue;
    bool settled = false;
    for (const auto& entry : record.modules)
      if (entry.module_id == m.module_id) {
        // Compared with the resolution's id, not the entry's pin: completed at A while B is
        // resolved means outstanding, even if the pin is still A.
        settled = entry.manifest_id && *entry.manifest_id == *m.manifest_id;
        break;
      }
    if (!settled) outstanding = true;
  }
  const auto product = resolution.product_id.bytes;
  if (!outstanding) {
    state->patch_state->download_pass_for(product);
    co_return errors::AgentResult<void>{};
  }
  auto target = target_map(resolution);
  if (state->patch_state->open_download_pass(product, target, record.download_pass)) {
    // The task can outlive this call, so it gets its own state pointer and its own copy of the
    // resolution; the pool is held by reference and must outlive it.
    runtime::async::co_spawn(co_await boost::asio::this_coro::executor,
                             estimate_combined_download(state, pool, resolution, std::move(target)), boost::asio::detached);
  }
  co_return errors::AgentResult<void>{};
}

boost::asio::awaitable<void> estimate_combined_download(std::shared_ptr<state::AppState> state, runtime::BlockingPool& pool,
                                                        registry_client::ResolveResponse resolution,
                                                        std::map<patch_state::ProductId, std::string> target) {
  auto estimate = co_await background_estimate::estimate(*state, pool, resolution, {});
  if (!estimate) co_return;
  const auto product = resolution.product_id.bytes;
  auto progress = state->patch_state->with_active([&](patch_state::ActiveRecord& active) -> std::optional<patch_state::ProductProgress> {
    auto it = active.download_passes.find(product);
    // Another pass may have opened while the manifests were being fetched. Its target differs, so
    // these bytes do not belong to it and are dropped.
    if (it == active.download_passes.end() || it->second.pass.target != target) return std::nullopt;
    auto& entry = it->second;
    const bool background_update_open = entry.segment_stage == 2 && entry.segment_background;
    // Fills in an unknown count but leaves alone one that was set in the meantime.
    if (!entry.pass.background_remaining_bytes && !background_update_open) {
      entry.pass.background_remaining_bytes = estimate->compressed_bytes;
      if (entry.segment_stage != -1) entry.segment_baseline = estimate->compressed_bytes;
    }
    return patch_state::download_pass::report(entry);
  });
  if (progress) state->patch_state->set_background_progress(product, progress);
}

}  // namespace duskline::operations::patch::background
