/*
 * Turns a blocking-pool failure into a plain message error, which by itself classifies as
 * internal_error.
 */
#include "duskline/errors/blocking_task.hpp"

namespace duskline::errors {

AgentError blocking_task_failure(const runtime::BlockingError& error, std::string_view what) {
  const bool cancelled = error.kind == runtime::BlockingErrorKind::Cancelled;
  return AgentError::message("the " + std::string(what) + (cancelled ? " was cancelled" : " did not run"));
}

}  // namespace duskline::errors
