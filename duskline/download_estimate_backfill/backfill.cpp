/*
 * Runs a background check for an out-of-date product that has no download estimate, and stores the
 * status and estimate it yields. spawn() admits one task per product, and that task repeats
 * prepare_and_check() until an attempt is Done. Each attempt remembers the state generation at its
 * start and stores its result only if that still holds. Failures are kept in AppState with their
 * generation and token, and spawn_if_estimate_missing() consults them before starting again.
 */
#include "duskline/download_estimate_backfill/backfill.hpp"

#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "duskline/errors/classification.hpp"
#include "duskline/errors/coded_error.hpp"
#include "duskline/operations/patch/check.hpp"
#include "duskline/patcher_worker/preemption.hpp"
#include "runtime/async/task.hpp"
#include "runtime/log.hpp"

namespace duskline::download_estimate_backfill {

namespace {

using patch_state::ProductState;
using patch_state::ProductStatus;
using runtime::log::field;

// Done ends the task, whether an estimate was stored, the check failed or none is wanted any more.
// Retry means that other work got in the way and the attempt is worth repeating.
enum class Attempt { Done, Retry };

// Asked at each stage of an attempt: before preparing, before checking, inside the update and
// after a rejected update. A product with an error is left alone.
bool eligible(const ProductState& s) { return s.state == ProductStatus::OutOfDate && !s.error && !s.download_estimate; }

using startup_preparation::StartupPreparation;
using CheckParameters = patcher::patch::updater::CheckParameters;

// Aborts a preparation that will not be used and leaves the optional empty; an optional that is
// already empty is accepted.
void drop(std::optional<StartupPreparation>& preparation) {
  if (preparation) preparation->abort();
  preparation.reset();
}

// A check prepared under its own request (and that request).
struct PreparedCheck {
  // Kept with the parameters because check_prepared() needs the very request under which they were
  // prepared.
  std::shared_ptr<patcher_worker::RequestHandle> request;
  CheckParameters parameters;
};

// Takes one of two ways: finish a startup preparation that was handed in, or register a new
// request and prepare from nothing.
boost::asio::awaitable<errors::AgentResult<PreparedCheck>> prepare_check(const operations::patch::PatchContext& context,
                                                                        const runtime::Uuid& product_id,
                                                                        std::optional<StartupPreparation>& preparation) {
  if (preparation) {
    // Moved into this frame and the caller's optional emptied, so that the preparation is used
    // once.
    auto taken = std::move(*preparation);
    preparation.reset();
    auto finished = co_await startup_preparation::finish(context, taken);
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    // An invalidated preparation is reported as Cancelled, which the caller turns into a retry;
    // that next attempt has no preparation and so registers its own request.
    if (!*finished)
      co_return std::unexpected(
          errors::CodedError{errors::ErrorCode::Cancelled, "startup preparation was invalidated", std::nullopt}.into_error());
    co_return PreparedCheck{taken.request, std::move(**finished)};
  }
  auto request = std::make_shared<patcher_worker::RequestHandle>(
      context.state->patcher_worker.register_request(patcher_worker::WorkerOperationKind::CheckBackground, product_id.bytes));
  // The lambda captures by reference, which holds because the co_await keeps this frame and its
  // locals in place until the preparation has finished.
  auto parameters = co_await patcher_worker::prepare(*request, [&](runtime::CancellationToken token) {
    return operations::patch::check::prepare_check_parameters(context, product_id, std::move(token));
  });
  if (!parameters) co_return std::unexpected(std::move(parameters.error()));
  co_return PreparedCheck{std::move(request), std::move(*parameters)};
}

boost::asio::awaitable<Attempt> prepare_and_check(const operations::patch::PatchContext& context, const runtime::Uuid& product_id,
                                                  std::optional<StartupPreparation> preparation) {
  auto& state = *context.state;
  const auto product = product_id.bytes;
  if (!eligible(state.patch_state->snapshot(product))) {
    drop(preparation);
    co_return Attempt::Done;
  }
  // Generation and token are read before any waiting, so they describe the inputs this attempt
  // began with.
  const auto expected = state.patch_state->state_generation(product);
  const auto token = state.registry_token->read();
  const auto current = state.patcher_worker.current_operation();
  if (state.patcher_worker.busy_flag() || (current && current->kind == patcher_worker::WorkerOperationKind::BackgroundDownload)) {
    runtime::log::debug(kTarget, "skipping download estimate backfill because patcher worker is busy",
                        {field("product_id", product_id.to_string())});
    // A retry does not get the preparation back, so it is aborted here instead of being left open
    // while the worker is busy.
    drop(preparation);
    co_return Attempt::Retry;
  }
  runtime::log::Span span(runtime::log::Level::Info, kTarget, "prepare_and_check",
                          {field("product_id", product_id.to_string()), field("expected_generation", expected)});
  // Only a starting value, needed because the type must hold something; each branch below replaces
  // it.
  errors::AgentResult<operations::patch::check::CheckSummary> result = std::unexpected(errors::AgentError::message("no check"));
  auto prepared = co_await prepare_check(context, product_id, preparation);
  if (!prepared) {
    result = std::unexpected(std::move(prepared.error()));
  } else if (state.patch_state->state_generation(product) == expected && eligible(state.patch_state->snapshot(product))) {
    // Reached only if the product has neither changed generation nor lost its need for an estimate
    // while the preparation was awaited.
    result = co_await operations::patch::check::check_prepared(context, std::move(prepared->parameters), *prepared->request);
  } else {
    // Worded as a cancellation so that the test below treats it like any other interruption and
    // tries again from the new state.
    result = std::unexpected(
        errors::CodedError{errors::ErrorCode::Cancelled, "background check state changed during preparation", std::nullopt}.into_error());
  }
  prepared = std::unexpected(errors::AgentError::message("released"));  // the request goes before the retry waits
  if (!result) {
    const auto code = errors::error_code_for(result.error());
    // These two codes speak of competing work and not of the product, so they are not remembered
    // as failures.
    if (code == errors::ErrorCode::PatcherBusy || code == errors::ErrorCode::Cancelled) {
      runtime::log::debug(kTarget, "download estimate backfill yielded to another patcher operation",
                          {field("product_id", product_id.to_string()), field("error_code", errors::error_code_json_name(code))});
      co_return Attempt::Retry;
    }
    runtime::log::debug(kTarget, "download estimate backfill failed",
                        {field("product_id", product_id.to_string()), field("error", result.error().to_string())});
    // The same inputs would fail the same way: until the state or the token
    // changes, reads of the state must not start it again.
    state.failed_estimate_backfills.with([&](auto& failed) {
      // Stores the values from the start of the attempt. If the generation went from 7 to 8 during
      // the check, the entry says 7, no longer matches and does not hold back a new start. An
      // older entry is replaced.
      failed.insert_or_assign(product_id.to_string(), state::FailedBackfill{expected, token});
    });
    co_return Attempt::Done;
  }
  const auto [status, estimate] = operations::patch::check::status_after_check(*result);
  // A newer change (its generation) or another writer of the state wins.
  const bool stored = state.patch_state->update_in_place_at_generation(product, expected, [&](ProductState& s) {
    // Tested again inside the update, since the snapshot taken before the check may be out of date
    // by now.
    if (!eligible(s)) return false;
    s.state = status;
    s.progress.reset();
    s.download_estimate = estimate;
    s.game_ready = false;
    return true;
  });
  if (stored) {
    // An earlier failure no longer says anything about this product once an estimate is stored.
    state.failed_estimate_backfills.with([&](auto& failed) { failed.erase(product_id.to_string()); });
    co_return Attempt::Done;
  }
  runtime::log::debug(kTarget, "discarding download estimate because product state changed",
                      {field("product_id", product_id.to_string()), field("kind", patch_state::status_json_name(status))});
  // The result was rejected: if the product still lacks an estimate, another attempt is made
  // against its new generation; otherwise someone else has settled it.
  co_return eligible(state.patch_state->snapshot(product)) ? Attempt::Retry : Attempt::Done;
}

// The parameters are taken by value because the task is detached and outlives its caller; the
// references passed to each attempt point into this frame.
boost::asio::awaitable<void> run_until_complete(operations::patch::PatchContext context, runtime::Uuid product_id,
                                               std::optional<StartupPreparation> preparation) {
  {
    runtime::log::Span span(runtime::log::Level::Info, kTarget, "run_until_complete", {field("product_id", product_id.to_string())});
    runtime::log::Span running(runtime::log::Level::Info, kTarget, "run_if_needed", {field("product_id", product_id.to_string())});
    // Only the first attempt gets the preparation.
    while (co_await prepare_and_check(context, product_id, std::exchange(preparation, std::nullopt)) == Attempt::Retry) {
      // Waiting for the worker keeps a retry from meeting the same busy worker straight away.
      co_await patcher_worker::wait_until_idle(context.state->patcher_worker);
      // Going back through the executor's queue lets other ready work run between attempts, even
      // when the idle wait ends at once.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
  }
  const std::string key = product_id.to_string();
  // Removed only after the last attempt, so the product counts as running through all its retries
  // and can be started anew from here on.
  context.state->estimate_backfills.with([&](std::set<std::string>& running) { running.erase(key); });
}

// The last backfill of the product failed under the state generation and
// registry token that hold now. (A client polling the state would otherwise
// start a check that fails the same way at every read.)
bool failed_unchanged(state::AppState& state, const runtime::Uuid& product_id) {
  // Both values must match those of the failed attempt; a new token alone, or a new generation
  // alone, permits another try.
  const auto generation = state.patch_state->state_generation(product_id.bytes);
  const auto token = state.registry_token->read();
  return state.failed_estimate_backfills.with([&](auto& failed) {
    const auto it = failed.find(product_id.to_string());
    return it != failed.end() && it->second.state_generation == generation && it->second.registry_token == token;
  });
}

}  // namespace

// Does not look at remembered failures, so a direct call starts a task even where
// spawn_if_estimate_missing() would hold back.
void spawn(boost::asio::any_io_executor executor, operations::patch::PatchContext context, runtime::Uuid product_id,
           std::optional<StartupPreparation> preparation) {
  const std::string key = product_id.to_string();
  // Test and insertion are one step: insert() reports false when the key is already there, so of
  // two calls for one product only the first starts a task.
  const bool started = context.state->estimate_backfills.with([&](std::set<std::string>& running) { return running.insert(key).second; });
  if (!started) {
    // The running task has its own way of preparing, so the preparation brought by this call is
    // aborted.
    drop(preparation);
    return;
  }
  runtime::async::co_spawn(executor, run_until_complete(std::move(context), product_id, std::move(preparation)), boost::asio::detached);
}

void spawn_if_estimate_missing(boost::asio::any_io_executor executor, operations::patch::PatchContext context,
                               runtime::Uuid product_id, std::optional<StartupPreparation> preparation) {
  auto& state = *context.state;
  if (!eligible(state.patch_state->snapshot(product_id.bytes)) || failed_unchanged(state, product_id)) {
    drop(preparation);
    return;
  }
  spawn(std::move(executor), std::move(context), product_id, std::move(preparation));
}

}  // namespace duskline::download_estimate_backfill
