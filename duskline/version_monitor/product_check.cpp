/*
 * Decides one product's status in one monitor pass and writes it to the shared patch state. The
 * manifest state is read first and gives the new fingerprint, the list of modules to keep in the
 * marker and a coarse status from comparing manifest ids. Where that is not enough, a full check
 * through the patcher worker replaces the coarse status and may add an estimate. The pass suspends
 * several times on the way, so the product's state generation is read at the start and compared
 * again before anything is written to the state. Fingerprints and check times live in the
 * monitor's memory and carry over to the next pass.
 */
#include "duskline/version_monitor/product_check.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "duskline/errors/classification.hpp"
#include "duskline/errors/coded_error.hpp"
#include "duskline/install_metadata/marker_file.hpp"
#include "duskline/operations/marker_lock.hpp"
#include "duskline/operations/module_selection.hpp"
#include "duskline/operations/patch/check.hpp"
#include "duskline/patcher_worker/preemption.hpp"
#include "duskline/registry_client/cached_reads.hpp"
#include "runtime/log.hpp"

namespace duskline::version_monitor::product_check {

namespace lg = runtime::log;
using errors::ErrorCode;
using patch_state::ProductStatus;

namespace {

std::string_view debug_name(ProductStatus s) {
  switch (s) {
    case ProductStatus::UpToDate: return "UpToDate";
    case ProductStatus::InstallingDependencies: return "InstallingDependencies";
    case ProductStatus::Updating: return "Updating";
    case ProductStatus::Paused: return "Paused";
    case ProductStatus::Canceling: return "Canceling";
    case ProductStatus::OutOfDate: return "OutOfDate";
    case ProductStatus::NotInstalled: return "NotInstalled";
    case ProductStatus::Repairing: return "Repairing";
    case ProductStatus::CheckingForUpdate: return "CheckingForUpdate";
  }
  return "Unknown";
}

// Paused is tested beside is_active, so a paused product's state is left alone just like that of a
// running operation.
bool busy_status(ProductStatus s) { return patch_state::is_active(s) || s == ProductStatus::Paused; }

// Removes the installed modules the manifest state does not list; gives how
// many went.
std::size_t drop_stale(install_metadata::InstallMetadata& metadata, const std::set<runtime::Uuid>& listed) {
  const auto before = metadata.modules.size();
  std::erase_if(metadata.modules, [&](const install_metadata::InstalledModule& m) { return !listed.contains(m.module_id); });
  return before - metadata.modules.size();
}

// The marker saved without the stale modules: reloaded under the install's
// marker lock so that a writer that changed it meanwhile keeps its change.
boost::asio::awaitable<errors::AgentResult<void>> save_reconciled(const operations::patch::PatchContext& context,
                                                                  const std::string& install_root, const std::set<runtime::Uuid>& listed) {
  const install_metadata::FileAccess files{context.pool, context.files};
  // The guard lives until the coroutine ends, so the load, the removal and the save below form one
  // step for whoever else takes this lock.
  auto guard = co_await operations::lock_marker(*context.state, install_root);
  const auto path = install_metadata::marker_path(install_root);
  auto current = co_await install_metadata::load_install_metadata_file(files, path);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // A marker deleted meanwhile is an error; writing the caller's older copy would bring it back.
  if (!*current) co_return std::unexpected(errors::AgentError::message("the marker " + path.string() + " is gone"));
  auto metadata = std::move(**current);
  // The removal is repeated on the fresh copy. If another writer has already dropped these
  // modules, there is nothing to save and the file stays untouched.
  if (drop_stale(metadata, listed) == 0) co_return errors::AgentResult<void>{};
  co_return co_await install_metadata::save_install_metadata_file(files, path, std::move(metadata));
}

std::optional<patch_state::DownloadEstimate> estimate_if_out_of_date(const Verdict& v) {
  return v.status == ProductStatus::OutOfDate ? v.estimate : std::nullopt;
}

}  // namespace

boost::asio::awaitable<Verdict> check_status_with_estimate(const operations::patch::PatchContext& context, runtime::Uuid product_id,
                                                           ProductStatus coarse) {
  lg::Span span(lg::Level::Info, kTarget, "check_status_with_estimate", {lg::field("product_id", product_id.to_string())});
  auto checked = co_await operations::patch::check::check(context, product_id);
  if (checked) {
    Verdict v;
    // A repair counts as work even with nothing to download: 0 and 0 bytes with has_repair set
    // still give OutOfDate.
    const bool work = checked->download_estimate_uncompressed_bytes > 0 || checked->download_estimate_compressed_bytes > 0 ||
                      checked->has_repair;
    v.status = work ? ProductStatus::OutOfDate : ProductStatus::UpToDate;
    // 2^63 is one more than a signed 64-bit integer can hold. A size at or above it leaves the
    // verdict without an estimate, but the status stands.
    constexpr auto kLimit = std::uint64_t{1} << 63;
    if (checked->download_estimate_compressed_bytes < kLimit && checked->download_estimate_uncompressed_bytes < kLimit)
      v.estimate = patch_state::DownloadEstimate{checked->download_estimate_compressed_bytes, checked->download_estimate_uncompressed_bytes};
    co_return v;
  }
  const auto code = errors::error_code_for(checked.error());
  ProductStatus fallback = coarse;
  // Any other coarse status is kept whatever the error. For UpToDate the error code decides:
  // PatcherBusy keeps it, while a code not listed here turns it into OutOfDate.
  if (coarse == ProductStatus::UpToDate) {
    const bool transient = code == ErrorCode::PatcherBusy || code == ErrorCode::RegistryUnavailable || code == ErrorCode::DownloadFailed ||
                           code == ErrorCode::FileLocked || code == ErrorCode::DatabaseLocked || code == ErrorCode::Cancelled;
    fallback = transient ? ProductStatus::UpToDate : ProductStatus::OutOfDate;
  }
  lg::debug(kTarget, "version monitor check failed; falling back to coarse status",
            {lg::field("product_id", product_id.to_string()), lg::field("coarse_status", debug_name(coarse)),
             lg::field("error_code", errors::error_code_json_name(code)), lg::field("fallback_status", debug_name(fallback)),
             lg::field("error", checked.error().alternate())});
  co_return Verdict{fallback, std::nullopt};
}

boost::asio::awaitable<void> check_product(VersionMonitor& monitor, ProductInputs in) {
  auto& context = monitor.context;
  auto& state = *context.state;
  auto& manager = *state.patch_state;
  const auto product = in.product_id.bytes;
  lg::Span span(lg::Level::Info, kTarget, "check_product", {lg::field("product_id", in.product_id.to_string())});
  // Read before the first co_await, so that a state change during any of the waits below shows up
  // in the comparison before the write.
  const auto generation = manager.state_generation(product);

  auto manifest_state =
      co_await registry_client::cached_get_product_manifest_state(state.registry, *context.pool, in.product_id, false, {});
  // Leaving here keeps the stored fingerprint, so the next successful read is still compared with
  // the last known one.
  if (!manifest_state) co_return;

  const auto print = fingerprint::of(*manifest_state);
  // moved asks for a full check; changed also allows stopping a background download for it. A
  // product seen for the first time sets moved alone, as there is no older fingerprint to differ
  // from.
  bool moved = false, changed = false;
  const auto previous = monitor.memory.fingerprints.find(product);
  if (previous == monitor.memory.fingerprints.end()) {
    moved = true;
  } else if (previous->second != print) {
    moved = changed = true;
    const auto diff = fingerprint::difference(previous->second, print, *manifest_state);
    lg::info(kTarget, "version monitor: registry manifest fingerprint changed",
             {lg::field("product_id", in.product_id.to_string()), lg::field("changed_modules", diff.changed),
              lg::field("added_modules", diff.added), lg::field("removed_modules", diff.removed),
              lg::field("fingerprint_diff", diff.text)});
  }
  // Stored after the difference is taken, because previous points into this same map and the
  // assignment overwrites the old value.
  monitor.memory.fingerprints[product] = print;

  // An answer without modules says nothing about which are gone: one empty
  // answer must not wipe the install's module list.
  if (!manifest_state->modules.empty()) {
    std::set<runtime::Uuid> listed;
    for (const auto& m : manifest_state->modules) listed.insert(m.module_id);
    // The copy in memory is trimmed whether or not the save succeeds, so the coarse status below
    // is computed without the dropped modules.
    if (const auto removed = drop_stale(in.metadata, listed); removed > 0) {
      lg::info(kTarget, "version monitor: reconciled stale modules from .ok",
               {lg::field("product_id", in.product_id.to_string()), lg::field("removed", removed)});
      if (auto saved = co_await save_reconciled(context, in.install_root, listed); !saved)
        lg::error(kTarget, "failed to save reconciled .ok file", {lg::field("err", saved.error().alternate())});
    }
  }

  const auto coarse = operations::coarse_status(in.metadata.modules, *manifest_state);
  // Matching manifest ids alone do not lift an OutOfDate status; the pass ends here even if an
  // estimate is missing.
  if (coarse == ProductStatus::UpToDate && in.has_state && in.current == ProductStatus::OutOfDate) co_return;

  const auto now = monitor.clock->now();
  bool full = in.needs_estimate || moved || !in.has_state;
  if (!full && coarse == ProductStatus::UpToDate && in.current == ProductStatus::UpToDate) {
    const auto last = monitor.memory.last_full_check.find(product);
    // No recorded time counts as due. With a check recorded at 0 s, a pass at 1680 s skips the
    // full check and one at 1800 s runs it.
    full = last == monitor.memory.last_full_check.end() || now - last->second >= kFullCheckInterval;
  }
  if (full) {
    const auto running = state.patcher_worker.current_operation();
    if (running && running->kind == patcher_worker::WorkerOperationKind::BackgroundDownload) {
      // A background download gives way only to a changed fingerprint of the product it is
      // downloading. In the other cases it keeps the worker and the coarse status is used without
      // an estimate.
      if (running->product_id != product || !changed)
        full = false;
      else
        co_await patcher_worker::preempt_and_wait(state.patcher_worker);
    }
  }

  Verdict verdict{coarse, std::nullopt};
  if (full) {
    verdict = co_await check_status_with_estimate(context, in.product_id, coarse);
    // Recorded also when the check failed and fell back, and with the time taken before it
    // started, so the interval runs from attempt to attempt.
    monitor.memory.last_full_check[product] = now;
  }

  const auto after = manager.snapshot(product);
  // Comparing statuses alone would miss a product that left its status and came back to it during
  // the check; the generation is compared for that case.
  if (manager.state_generation(product) != generation || busy_status(after.state)) {
    lg::debug(kTarget, "discarding version check because product state changed", {lg::field("product_id", in.product_id.to_string())});
    co_return;
  }

  const auto estimate = estimate_if_out_of_date(verdict);
  if (!in.has_state) {
    // The entry is made first, so that the estimate has a state to belong to.
    manager.ensure_entry(product, verdict.status, std::nullopt);
    manager.set_download_estimate(product, estimate);
  } else if (verdict.status != in.current) {
    if (busy_status(manager.snapshot(product).state)) co_return;
    lg::info(kTarget, "version monitor: status changed",
             {lg::field("product_id", in.product_id.to_string()), lg::field("current", debug_name(in.current)),
              lg::field("status", debug_name(verdict.status))});
    manager.set_status(product, verdict.status);
    // For any status but OutOfDate this passes none, so an estimate of the earlier status is not
    // carried over.
    manager.set_download_estimate(product, estimate);
  } else if (verdict.status == ProductStatus::OutOfDate && estimate) {
    // With the status unchanged, a verdict without an estimate writes nothing, so a failed check
    // does not replace an estimate already there.
    manager.set_download_estimate(product, estimate);
  }
}

}  // namespace duskline::version_monitor::product_check
