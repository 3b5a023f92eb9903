#pragma once
// with_retry: one step of a phase retried under the executor's file retry
// policy, with a fresh sequence of delays per step. The token is checked
// before every attempt (a fired token ends the step with Cancelled); a failed
// attempt that may be retried waits for the policy's next delay.

#include <utility>  // before the asio headers, which use std::exchange
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/executor/phases/phase_context.hpp"

namespace patcher::patch::executor::phases {

enum class RetryOn : std::uint8_t {
  Io,   // only I/O failures
  Any,  // every failure but Cancelled
};

// `attempt()` gives an awaitable of a PatcherResult<T>.
template <class Attempt>
auto with_retry(const PhaseContext& context, RetryOn on, Attempt attempt)
    -> std::invoke_result_t<Attempt&> {
  RetryDelays delays(context.retry);
  for (;;) {
    if (context.token.is_cancelled()) co_return std::unexpected(PatcherError::cancelled());
    auto result = co_await attempt();
    if (result) co_return result;
    const bool retryable =
        on == RetryOn::Io ? result.error().template is<PatcherError::Io>() : !result.error().template is<PatcherError::Cancelled>();
    const auto delay = retryable ? delays.next() : std::nullopt;
    if (!delay) co_return result;
    co_await context.sleeper->sleep(*delay);
  }
}

}  // namespace patcher::patch::executor::phases
