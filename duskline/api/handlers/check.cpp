/*
 * Runs a user's update check as an operation on the product's state. The handler claims the
 * product with begin_operation_if_idle, awaits the check, then settles the claimed status in one
 * of three ways: paused, the checked outcome, or the error. The state is settled before the answer
 * is built, because building an error answer moves the error out of the result.
 */
#include "duskline/api/handlers/check.hpp"

#include <nlohmann/json.hpp>

#include "duskline/api/error_response.hpp"
#include "duskline/api/json_body.hpp"
#include "duskline/game_launcher/running_game.hpp"
#include "duskline/operations/patch/check.hpp"
#include "runtime/log.hpp"

namespace duskline::api::handlers {

namespace {

namespace lg = runtime::log;
namespace op = operations::patch::check;
using errors::CodedError;
using errors::ErrorCode;
using patch_state::ProductStatus;

struct CheckRequest {
  runtime::Uuid product_id;

  static constexpr std::string_view json_name = "CheckRequest";
  template <class V, class S>
  static void json_fields(V& v, S& s) {
    v.required("product_id", s.product_id);
  }
};

// The ordered JSON type keeps the keys as written here; the default one would sort them by name.
ApiResponse check_response(const op::CheckSummary& r) {
  const nlohmann::ordered_json body{{"manifest_id", r.manifest_id},
                                    {"has_plan", r.has_plan},
                                    {"has_repair", r.has_repair},
                                    {"download_estimate_compressed_bytes", r.download_estimate_compressed_bytes},
                                    {"download_estimate_uncompressed_bytes", r.download_estimate_uncompressed_bytes}};
  return ApiResponse{200, {{"Content-Type", "application/json"}}, body.dump(), {}};
}

}  // namespace

boost::asio::awaitable<ApiResponse> check(RouteCall call, const PatchStarter& starter) {
  auto request = co_await read_json_body<CheckRequest>(call);
  if (!request) co_return std::move(request.error());
  const auto product_id = request->product_id;
  const auto product = product_id.bytes;
  const auto& context = starter.context;
  auto& manager = *context.state->patch_state;
  // This comes before the status is claimed, so a refusal here has no CheckingForUpdate to undo.
  if (co_await game_launcher::is_game_running(context.state, *context.pool, product_id))
    co_return into_response(CodedError{ErrorCode::PatcherBusy, "cannot check for updates while the game is running", std::nullopt});
  // A check that took over a running operation's status would wipe its
  // progress, publish a result while it goes on and let another patch
  // start: while an operation is active the check is refused instead.
  if (!manager.begin_operation_if_idle(product, ProductStatus::CheckingForUpdate))
    co_return into_response(
        CodedError{ErrorCode::PatcherBusy, "cannot check for updates while an operation is in progress", std::nullopt});

  auto checked = co_await op::check_with_kind(context, product_id, patcher_worker::WorkerOperationOrigin::UserRequest);
  // Tested before the result, so a pause that arrived during the await wins over success and
  // failure alike. A check that failed after such a pause leaves the product Paused and not marked
  // with an error.
  if (manager.is_paused_or_canceling(product)) {
    manager.set_status(product, ProductStatus::Paused);
    if (!checked)
      lg::debug("duskline::api::handlers", "discarding check result because the request was paused",
                {lg::Field("product_id", product_id.to_string()), lg::Field("error", checked.error().alternate())});
  } else if (checked) {
    const auto [status, estimate] = op::status_after_check(*checked);
    manager.set_status(product, status);
    manager.set_download_estimate(product, estimate);
  } else {
    manager.fail_with_error(product, checked.error());
  }
  // The answer follows the check itself, even after a pause: a failure is still answered as an
  // error and a success as its summary. Only the recorded state differs.
  if (!checked) co_return into_response(log_api_error(std::move(checked.error())));
  co_return check_response(*checked);
}

}  // namespace duskline::api::handlers
