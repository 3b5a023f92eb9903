/*
 * Rebuilds a registry error as an agent error, link by link from the innermost text outwards. A
 * refusal gives one coded link, an HTTP failure gives a head link placed over its causes, and the
 * call's contexts are then wrapped around either one.
 */
#include "duskline/registry_client/agent_error_bridge.hpp"

namespace duskline::registry_client {

namespace {

errors::HttpErrorCategory agent_category(HttpErrorCategory c) {
  switch (c) {
    case HttpErrorCategory::Builder: return errors::HttpErrorCategory::Builder;
    case HttpErrorCategory::Request: return errors::HttpErrorCategory::Request;
    case HttpErrorCategory::Redirect: return errors::HttpErrorCategory::Redirect;
    case HttpErrorCategory::Status: return errors::HttpErrorCategory::Status;
    case HttpErrorCategory::Body: return errors::HttpErrorCategory::Body;
    case HttpErrorCategory::Decode: return errors::HttpErrorCategory::Decode;
    case HttpErrorCategory::Other: break;
  }
  return errors::HttpErrorCategory::Request;
}

}  // namespace

errors::AgentError to_agent_error(const RegistryError& error) {
  const std::vector<std::string> chain = error.chain();  // outermost first
  // Starts as every entry but one and loses the HTTP causes further down. With two contexts, one
  // HTTP message and two causes the chain has five texts: 4 - 2 leaves 2, so chain[0] and chain[1]
  // are the contexts.
  std::size_t contexts = chain.size() - 1;
  auto built = [&]() -> errors::AgentError {
    if (const auto* refusal = error.refusal()) {
      // A code name that has no match becomes RegistryUnavailable; the refusal's message is kept
      // either way.
      const auto code = errors::error_code_from_json_name(refusal->code).value_or(errors::ErrorCode::RegistryUnavailable);
      return errors::CodedError{code, refusal->message, std::nullopt}.into_error();
    }
    const RegistryHttpError& http = *error.http();
    contexts -= http.causes.size();
    auto head = [&]() -> errors::Link {
      if (http.cancelled) return errors::CodedError{errors::ErrorCode::Cancelled, http.message(), std::nullopt};
      return errors::HttpError{agent_category(http.category), http.message(), http.status, http.url, http.timeout, http.connect,
                               http.from_layer};
    };
    if (http.causes.empty()) {
      if (http.cancelled) return errors::CodedError{errors::ErrorCode::Cancelled, http.message(), std::nullopt}.into_error();
      // The cancelled case has already returned, so head() holds an HttpError here and the get
      // can't throw.
      return errors::AgentError(std::get<errors::HttpError>(head()));
    }
    auto e = errors::AgentError::message(http.causes.back());
    // The last cause is the base: with causes A, B and C the loop wraps B and then A around C.
    for (std::size_t i = http.causes.size() - 1; i-- > 0;) e = std::move(e).wrapped_in(errors::MessageLink{http.causes[i]});
    return std::move(e).wrapped_in(head());
  }();
  for (std::size_t i = contexts; i-- > 0;) built = std::move(built).with_context(chain[i]);
  return built;
}

}  // namespace duskline::registry_client
