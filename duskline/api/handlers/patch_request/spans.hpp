#pragma once
// The spans the patch request task and its steps run in. The task is spawned
// with runtime::async::co_spawn, so a span may stay open across suspensions.

#include <string_view>

#include "runtime/log.hpp"
#include "runtime/uuid.hpp"

namespace duskline::api::handlers::patch_request {

inline constexpr std::string_view kTarget = "duskline::api::handlers::patch_request";

inline runtime::log::Field product_field(const runtime::Uuid& product_id) {
  return runtime::log::Field("product_id", product_id.to_string());
}

// A step of the task itself (run, prepare, apply, report_error, complete,
// path_conflict_context); `repair` for run and prepare.
inline runtime::log::Span task_span(std::string name, const runtime::Uuid& product_id) {
  return runtime::log::Span(runtime::log::Level::Info, kTarget, std::move(name), {product_field(product_id)});
}
inline runtime::log::Span task_span(std::string name, const runtime::Uuid& product_id, bool repair) {
  return runtime::log::Span(runtime::log::Level::Info, kTarget, std::move(name),
                            {product_field(product_id), runtime::log::field("repair", repair)});
}

// One run of the request preparation race (patcher_worker::prepare).
inline runtime::log::Span preparation_span(const runtime::Uuid& product_id) {
  return runtime::log::Span(runtime::log::Level::Info, "duskline::patcher_worker::request", "prepare", {product_field(product_id)});
}

}  // namespace duskline::api::handlers::patch_request
