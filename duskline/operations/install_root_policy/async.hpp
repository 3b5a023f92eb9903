#pragma once
// The policy's entries for coroutines: the same checks as one job on the
// blocking pool, so no file-system call runs on an executor thread.

#include <string>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/operations/install_root_policy/policy.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace duskline::operations::install_root_policy {

// check_launcher_paths on the pool; a cancelled or lost job is an error.
boost::asio::awaitable<errors::AgentResult<std::string>> check_launcher_paths_async(runtime::BlockingPool& pool,
                                                                                   runtime::CancellationToken token,
                                                                                   PolicyContext ctx,
                                                                                   std::string root);

// resolve_install_root (resolution.hpp) on the pool.
boost::asio::awaitable<errors::AgentResult<std::string>> resolve_install_root_async(runtime::BlockingPool& pool,
                                                                                   runtime::CancellationToken token,
                                                                                   PolicyContext ctx,
                                                                                   std::string requested,
                                                                                   std::string slug);

}  // namespace duskline::operations::install_root_policy
