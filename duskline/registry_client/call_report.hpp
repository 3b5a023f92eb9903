#pragma once
// The reports of one registry call: its identifying fields, the span
// `registry_request` and the events at each outcome, all on the target
// `duskline::registry_client`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "duskline/registry_client/registry_error.hpp"
#include "runtime/log.hpp"
#include "runtime/uuid.hpp"

namespace duskline::registry_client {

inline constexpr std::string_view kRegistryTarget = "duskline::registry_client";

struct RegistryCall {
  std::string_view registry_endpoint;  // "get_product", "list_products", ...
  std::string_view http_method;        // "GET" or "POST"
  std::optional<runtime::Uuid> product_id;
  std::chrono::steady_clock::time_point start;
};

// "None", or "Some(<hyphenated lower-case uuid>)".
std::string render_product_id(const std::optional<runtime::Uuid>& id);
// Whole milliseconds from `start` to `now`; 0 when the clock ran backwards.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

runtime::log::Span open_registry_span(const RegistryCall& call);
void log_registry_send_failure(const RegistryCall& call, std::uint64_t elapsed, const RegistryHttpError& error);
void log_registry_response(const RegistryCall& call, std::uint16_t status, std::uint64_t elapsed);
void log_registry_body_failure(const RegistryCall& call, std::uint64_t elapsed, const RegistryHttpError& error);

}  // namespace duskline::registry_client
