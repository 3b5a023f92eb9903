/*
 * Wraps the synchronous root checks as single jobs on the blocking pool. Both entries move their
 * arguments into the job, await it, and pass the outcome through `settled`, which turns the pool's
 * result and the check's result into one.
 */
#include "duskline/operations/install_root_policy/async.hpp"

#include "duskline/errors/coded_error.hpp"
#include "duskline/operations/install_root_policy/resolution.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::operations::install_root_policy {
namespace {

// Flattens two layers of result. A job that ran yields the check's own value or error unchanged;
// one that did not run becomes a coded Cancelled error or, for another cause, a plain message.
template <class T>
errors::AgentResult<T> settled(runtime::BlockingResult<errors::AgentResult<T>> done) {
  if (done) return std::move(*done);
  if (done.error().kind == runtime::BlockingErrorKind::Cancelled) {
    return std::unexpected(errors::into_error(
        errors::CodedError{errors::ErrorCode::Cancelled, "install root check was cancelled", {}}));
  }
  return std::unexpected(errors::AgentError::message("the install root check did not run"));
}

}  // namespace

boost::asio::awaitable<errors::AgentResult<std::string>> check_launcher_paths_async(runtime::BlockingPool& pool,
                                                                                   runtime::CancellationToken token,
                                                                                   PolicyContext ctx, std::string root) {
  // The job owns `ctx` and `root`, so the reference and view given to the check stay valid while
  // it runs. `ctx.fs` is still a bare pointer, and its target must outlive the job.
  co_return settled(co_await runtime::run_blocking(
      pool, std::move(token),
      [ctx = std::move(ctx), root = std::move(root)](const runtime::CancellationToken&) { return check_launcher_paths(ctx, root); }));
}

boost::asio::awaitable<errors::AgentResult<std::string>> resolve_install_root_async(runtime::BlockingPool& pool,
                                                                                   runtime::CancellationToken token,
                                                                                   PolicyContext ctx,
                                                                                   std::string requested,
                                                                                   std::string slug) {
  co_return settled(co_await runtime::run_blocking(
      pool, std::move(token),
      [ctx = std::move(ctx), requested = std::move(requested), slug = std::move(slug)](const runtime::CancellationToken&) {
        return resolve_install_root(ctx, requested, slug);
      }));
}

}  // namespace duskline::operations::install_root_policy
