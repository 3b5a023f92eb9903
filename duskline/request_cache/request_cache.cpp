/*
 * Converts load failures to and from a form whose message is shared by pointer, and measures entry
 * age.
 */
#include "duskline/request_cache/request_cache.hpp"

#include "duskline/errors/classification.hpp"

namespace duskline::request_cache {

errors::AgentError CachedLoadError::to_error() const {
  // A default-constructed value has a null message and yields empty text.
  return errors::CodedError{code, message ? *message : std::string(), std::nullopt}.into_error();
}

CachedLoadError cached_load_error(const errors::AgentError& error) {
  return {errors::error_code_for(error), std::make_shared<const std::string>(error.alternate())};
}

std::chrono::nanoseconds entry_age(std::chrono::nanoseconds now, std::chrono::nanoseconds fetched_at) {
  // Fetched at 8 s and read at 5 s gives 0, not -3 s.
  return now > fetched_at ? now - fetched_at : std::chrono::nanoseconds(0);
}

}  // namespace duskline::request_cache
