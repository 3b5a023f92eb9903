/*
 * Prepares a check's parameters in a detached coroutine and hands them over through a shared
 * Completion. start records the product's state generation and the registry token, registers a
 * background request and spawns the task; finish waits for the result and gives it out only while
 * both recorded values still match. The StartupPreparation and the task share the request and the
 * completion, so cancelling the request's token reaches the running task.
 */
#include "duskline/download_estimate_backfill/startup_preparation.hpp"

#include <boost/asio/detached.hpp>

#include "duskline/operations/patch/check.hpp"
#include "duskline/state/app_state.hpp"
#include "runtime/async/task.hpp"
#include "runtime/log.hpp"

namespace duskline::download_estimate_backfill::startup_preparation {

namespace lg = runtime::log;

namespace {

// Held by the preparation task: a task that ends without its result (an
// exception, or its frame dropped when the runtime stops) still answers
// whoever waits for it, rather than leaving them waiting for good.
class ClosedSignal {
 public:
  explicit ClosedSignal(std::shared_ptr<runtime::async::Completion<PreparedCheck>> result) : result_(std::move(result)) {}
  // Moving empties the source's pointer, so moved-from guards stay silent while the closure
  // travels into the spawned task.
  ClosedSignal(ClosedSignal&& other) noexcept : result_(std::move(other.result_)) {}
  ClosedSignal(const ClosedSignal&) = delete;
  ClosedSignal& operator=(const ClosedSignal&) = delete;
  ClosedSignal& operator=(ClosedSignal&&) = delete;
  // Runs after a normal finish too, so the value set earlier must win over this error.
  ~ClosedSignal() {
    if (result_)
      result_->set(std::unexpected(errors::AgentError::message("the preparation task ended without a result")
                                       .with_context("startup check preparation task closed")));
  }

 private:
  std::shared_ptr<runtime::async::Completion<PreparedCheck>> result_;
};

bool still_valid(const operations::patch::PatchContext& context, const StartupPreparation& p) {
  const auto& state = *context.state;
  return state.patch_state->state_generation(p.product_id.bytes) == p.generation && state.registry_token->read() == p.registry_token;
}

}  // namespace

StartupPreparation start(boost::asio::any_io_executor executor, operations::patch::PatchContext context, runtime::Uuid product_id) {
  lg::Span span(lg::Level::Info, kTarget, "start", {lg::Field("product_id", product_id.to_string())});
  auto& state = *context.state;
  StartupPreparation p;
  p.product_id = product_id;
  // Both values are read before the task is spawned, so a change made while it prepares shows up
  // as a mismatch.
  p.generation = state.patch_state->state_generation(product_id.bytes);
  p.registry_token = state.registry_token->read();
  p.request = std::make_shared<patcher_worker::RequestHandle>(
      state.patcher_worker.register_request(patcher_worker::WorkerOperationKind::CheckBackground, product_id.bytes));
  p.result = std::make_shared<runtime::async::Completion<PreparedCheck>>();
  runtime::async::co_spawn(
      executor,
      [context, product_id, request = p.request, result = p.result, closed = ClosedSignal(p.result)]() -> boost::asio::awaitable<void> {
        // The inner lambda refers to the outer closure's captures, which must outlive this
        // co_await.
        auto prepared = co_await patcher_worker::prepare(*request, [&](runtime::CancellationToken token) {
          return operations::patch::check::prepare_check_parameters(context, product_id, std::move(token));
        });
        result->set(std::move(prepared));
      },
      boost::asio::detached);
  return p;
}

boost::asio::awaitable<errors::AgentResult<std::optional<patcher::patch::updater::CheckParameters>>> finish(
    operations::patch::PatchContext context, const StartupPreparation& preparation) {
  if (!still_valid(context, preparation)) {
    preparation.abort();
    co_return std::nullopt;
  }
  auto prepared = co_await runtime::async::Completion<PreparedCheck>::wait(preparation.result);
  // The wait may suspend for long, so validity is checked again. This comes before the error test:
  // a failed preparation that is also outdated yields none, not its error.
  if (!still_valid(context, preparation)) co_return std::nullopt;
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return std::move(*prepared);
}

}  // namespace duskline::download_estimate_backfill::startup_preparation
