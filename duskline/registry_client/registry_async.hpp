#pragma once
// run_registry_call: runs one of the blocking registry calls on the blocking
// pool under the caller's token (run_blocking's drain rule: a cancelled
// caller gets its answer only once the call has stopped). The call reads the
// job token, so a cancellation also ends a retry pause or a transfer.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "duskline/registry_client/registry_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::registry_client {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, runtime::CancellationToken>> run_registry_call(runtime::BlockingPool& pool,
                                                                                              runtime::CancellationToken cancel, F fn) {
  auto done = co_await runtime::run_blocking(pool, std::move(cancel), std::move(fn));
  if (done) co_return std::move(*done);
  RegistryHttpError e;
  e.cancelled = done.error().kind == runtime::BlockingErrorKind::Cancelled;
  if (!e.cancelled) e.causes.push_back("the registry call did not run to its end");
  co_return std::unexpected(RegistryError(std::move(e)));
}

}  // namespace duskline::registry_client
