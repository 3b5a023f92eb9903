/*
 * Gives a product its first status at startup, unless the manager already has a channel for it.
 * run holds the product's seed lock, loads the install metadata, compares the modules with the
 * registry's manifest state and, unless that says out of date, goes on to the full check. Results
 * reach the manager through ensure_entry, and for an installed product each path ends by offering
 * it to the estimate backfill. The channel lookup is repeated after awaits, since the state may
 * have changed while run was suspended.
 */
#include "duskline/startup_seed/startup_seed.hpp"

#include <boost/asio/this_coro.hpp>

#include "duskline/download_estimate_backfill/backfill.hpp"
#include "duskline/download_estimate_backfill/startup_preparation.hpp"
#include "duskline/errors/classification.hpp"
#include "duskline/operations/module_selection.hpp"
#include "duskline/operations/patch/check.hpp"
#include "duskline/registry_client/cached_reads.hpp"
#include "duskline/state/installs_file.hpp"
#include "runtime/log.hpp"

namespace duskline::startup_seed {

namespace lg = runtime::log;
namespace startup_preparation = download_estimate_backfill::startup_preparation;
using errors::ErrorCode;
using patch_state::ProductStatus;

// The listed codes tell of a check that could not be carried out, not of an outdated install, so
// the product stays up to date. For example, RegistryUnavailable gives UpToDate, while a code not
// listed gives OutOfDate.
ProductStatus fallback_status(ErrorCode code) {
  switch (code) {
    case ErrorCode::PatcherBusy:
    case ErrorCode::RegistryUnavailable:
    case ErrorCode::DownloadFailed:
    case ErrorCode::FileLocked:
    case ErrorCode::DatabaseLocked:
    case ErrorCode::Cancelled:
      return ProductStatus::UpToDate;
    default:
      return ProductStatus::OutOfDate;
  }
}

namespace {

void fall_back(patch_state::PatchStateManager& manager, const runtime::Uuid& product_id, const errors::AgentError& error) {
  const auto code = errors::error_code_for(error);
  const auto fallback = fallback_status(code);
  lg::debug(kTarget, "seed check failed; falling back to coarse status",
            {lg::Field("product_id", product_id.to_string()), lg::Field("coarse", "up_to_date"),
             lg::Field("error_code", std::string(errors::error_code_json_name(code))),
             lg::Field("fallback", std::string(patch_state::status_json_name(fallback))), lg::Field("error", error.alternate())});
  // No estimate is stored here; in run, each call of fall_back is followed by the backfill call
  // that looks for a missing one.
  manager.ensure_entry(product_id.bytes, fallback, std::nullopt);
}

// The backfill fills in the estimate of a product that is out of date
// without estimate or error; a preparation handed to it serves its first
// attempt while still valid.
void spawn_if_estimate_missing(const boost::asio::any_io_executor& executor, const operations::patch::PatchContext& context,
                               const runtime::Uuid& product_id,
                               const download_estimate_backfill::startup_preparation::StartupPreparation* preparation) {
  // The preparation is copied into the optional, so the pointer need only be valid during this
  // call; null becomes nullopt.
  download_estimate_backfill::spawn_if_estimate_missing(executor, context, product_id,
                                                        preparation ? std::optional(*preparation) : std::nullopt);
}

}  // namespace

// The context and id are taken by value so that the coroutine frame owns them across every
// suspension.
boost::asio::awaitable<void> run(operations::patch::PatchContext context, runtime::Uuid product_id) {
  auto& state = *context.state;
  auto& manager = *state.patch_state;
  auto lock = state.seed_lock(product_id.to_string());
  // Held until run returns. The channel lookup comes after it, so a run that had to wait sees the
  // state left by the one before. `lock` is declared first and so outlives the guard.
  auto guard = co_await lock->lock();
  const auto executor = co_await boost::asio::this_coro::executor;
  if (manager.find_channel(product_id.bytes)) {
    spawn_if_estimate_missing(executor, context, product_id, nullptr);
    co_return;
  }

  const state::InstallsAccess access{{context.pool, context.files}, &state.install_files_lock, platform::paths::native_flavour()};
  auto found = co_await state::load_install_metadata(access, state.data_root, product_id);
  // A failed load and an absent record are treated alike: the product becomes NotInstalled and no
  // backfill is started.
  if (!found || !*found) {
    manager.ensure_entry(product_id.bytes, ProductStatus::NotInstalled, std::nullopt);
    co_return;
  }

  // The confirming check's parameters are prepared while the registry is asked.
  const auto preparation = startup_preparation::start(executor, context, product_id);
  auto manifest_state =
      co_await registry_client::cached_get_product_manifest_state(state.registry, *context.pool, product_id, false, {});
  // Without a manifest state there is nothing to compare, so the product counts as out of date and
  // takes the short path below, without the full check.
  const auto coarse = manifest_state ? operations::coarse_status((*found)->metadata.modules, *manifest_state)
                                     : ProductStatus::OutOfDate;
  if (manager.find_channel(product_id.bytes)) {
    // The preparation already under way is handed on instead of being started again.
    spawn_if_estimate_missing(executor, context, product_id, &preparation);
    co_return;
  }
  if (coarse == ProductStatus::OutOfDate) {
    manager.ensure_entry(product_id.bytes, ProductStatus::OutOfDate, std::nullopt);
    spawn_if_estimate_missing(executor, context, product_id, &preparation);
    co_return;
  }

  auto prepared = co_await startup_preparation::finish(context, preparation);
  if (!prepared) {
    fall_back(manager, product_id, prepared.error());
    spawn_if_estimate_missing(executor, context, product_id, nullptr);
    co_return;
  }
  // A channel may have appeared while finish was awaited. The preparation is then aborted, and the
  // Cancelled code maps to UpToDate in fallback_status.
  if (manager.find_channel(product_id.bytes)) {
    preparation.abort();
    fall_back(manager, product_id,
              errors::CodedError{ErrorCode::Cancelled, "startup state changed during preparation", std::nullopt}.into_error());
    spawn_if_estimate_missing(executor, context, product_id, nullptr);
    co_return;
  }
  errors::AgentResult<operations::patch::check::CheckSummary> checked;
  // `prepared` has two layers: the outer error was handled above, and here the inner value may
  // still be empty.
  if (*prepared)
    checked = co_await operations::patch::check::check_prepared(context, std::move(**prepared), *preparation.request);
  else  // invalidated: a check of its own
    checked = co_await operations::patch::check::check(context, product_id);
  if (!checked) {
    fall_back(manager, product_id, checked.error());
    spawn_if_estimate_missing(executor, context, product_id, nullptr);
    co_return;
  }
  const auto [status, estimate] = operations::patch::check::status_after_check(*checked);
  manager.ensure_entry(product_id.bytes, status, estimate);
  // The preparation has been finished by now, so none is passed on.
  spawn_if_estimate_missing(executor, context, product_id, nullptr);
}

}  // namespace duskline::startup_seed
