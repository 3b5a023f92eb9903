#pragma once
// The target-chunk job loop: cuts the target files into batches, runs at
// most `worker_limit` workers on the blocking pool at once, stops starting
// new ones at the first error or cancellation and waits for the running
// ones before it returns.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/planner/generation.hpp"
#include "runtime/blocking_pool.hpp"

namespace patcher::patch::planner {

// Fills gen.target_chunks.
boost::asio::awaitable<PatcherResult<void>> collect_target_chunks(std::shared_ptr<Generation> gen,
                                                                  runtime::BlockingPool& pool);

}  // namespace patcher::patch::planner
