/*
 * Turns one registry call into log records: a span opened for the request, then an event for a
 * failure before any response, for a received status, or for a body that could not be used. The
 * event functions take the same RegistryCall and repeat its endpoint, method and product id, so an
 * event can be read without its span. Callers work out the elapsed time with elapsed_ms and pass
 * it in; nothing here reads a clock or keeps state.
 */
#include "duskline/registry_client/call_report.hpp"

namespace duskline::registry_client {

namespace log = runtime::log;

std::string render_product_id(const std::optional<runtime::Uuid>& id) {
  return id ? "Some(" + id->to_string() + ")" : "None";
}

// The early return also guards the unsigned cast, where a negative count would become a huge
// number. Fractions are cut off, so 1999 microseconds give 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return static_cast<std::uint64_t>(ms);
}

log::Span open_registry_span(const RegistryCall& call) {
  return log::Span(log::Level::Info, kRegistryTarget, "registry_request",
                   {log::Field("registry_endpoint", std::string(call.registry_endpoint), log::FieldKind::Text),
                    log::Field("http_method", std::string(call.http_method), log::FieldKind::Text),
                    log::Field("product_id", render_product_id(call.product_id))});
}

void log_registry_send_failure(const RegistryCall& call, std::uint64_t elapsed, const RegistryHttpError& error) {
  const std::string id = render_product_id(call.product_id);
  const std::string_view kind = registry_error_kind(error);
  log::warn(kRegistryTarget, "registry request failed before response",
            {log::field("registry_endpoint", call.registry_endpoint), log::field("http_method", call.http_method),
             log::FieldArg("product_id", id), log::field("elapsed_ms", elapsed), log::field("error_kind", kind)});
}

void log_registry_response(const RegistryCall& call, std::uint16_t status, std::uint64_t elapsed) {
  const std::string id = render_product_id(call.product_id);
  // 304 counts as a success because it is the normal answer to a conditional request. The test is
  // wider than the 400-599 error rule of the calls: a 302 is logged as a warning here but is not a
  // status error there.
  const bool ok = (status >= 200 && status <= 299) || status == 304;
  log::event(ok ? log::Level::Info : log::Level::Warn, kRegistryTarget,
             ok ? "registry response headers received" : "registry request returned error status",
             {log::field("registry_endpoint", call.registry_endpoint), log::field("http_method", call.http_method),
              log::FieldArg("product_id", id), log::field("http_status", status), log::field("elapsed_ms", elapsed)});
}

void log_registry_body_failure(const RegistryCall& call, std::uint64_t elapsed, const RegistryHttpError& error) {
  // A body error never comes from a request layer.
  RegistryHttpError transfer = error;
  // Only the copy is changed, so the flag affects the error_kind of this record and not the error
  // the caller goes on to return.
  transfer.from_layer = false;
  const std::string id = render_product_id(call.product_id);
  const std::string_view kind = registry_error_kind(transfer);
  log::warn(kRegistryTarget, "registry response body failed",
            {log::field("registry_endpoint", call.registry_endpoint), log::field("http_method", call.http_method),
             log::FieldArg("product_id", id), log::field("elapsed_ms", elapsed), log::field("error_kind", kind)});
}

}  // namespace duskline::registry_client
