/*
 * Plays the patcher's part for checks: a test queues replies, lets the worker call check(), then
 * reads back the parameters it was called with. A hold is armed before the call and ended by
 * release(), and one mutex guards the data shared between test and worker.
 */
#include "duskline/tests/support/recording_checker.hpp"

namespace recording_checker {

using duskline::patcher_worker::CheckOutcome;

void RecordingChecker::script(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  replies_ = std::move(replies);
}

std::vector<duskline::patcher_worker::CheckParameters> RecordingChecker::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

void RecordingChecker::hold_next() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}

void RecordingChecker::release() {
  std::shared_ptr<runtime::async::Completion<bool>> gate;
  {
    std::lock_guard lock(mutex_);
    // Moving the gate out makes a second release() do nothing until another check has been held.
    gate = std::move(gate_);
  }
  if (gate) gate->set(true);
}

boost::asio::awaitable<patcher::patch::PatcherResult<CheckOutcome>> RecordingChecker::check(
    const duskline::patcher_worker::CheckParameters& p, runtime::CancellationToken) {
  Reply reply;
  std::shared_ptr<runtime::async::Completion<bool>> gate;
  {
    // Parameters are recorded before the wait, so a test can read them while the check is held.
    // The token is not used, so a held check ends only through release().
    std::lock_guard lock(mutex_);
    checks_.push_back(p);
    if (hold_) {
      hold_ = false;
      gate = gate_ = std::make_shared<runtime::async::Completion<bool>>();
    }
    if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.erase(replies_.begin());
    }
  }
  if (gate) {
    holding_ = true;
    co_await runtime::async::Completion<bool>::wait(gate);
    holding_ = false;
  }
  if (reply) co_return reply();
  co_return CheckOutcome{};
}

boost::asio::awaitable<patcher::patch::PatcherResult<void>> RecordingChecker::patch(const patcher::patch::updater::PatchRequestParameters&,
                                                                                   runtime::CancellationToken) {
  co_return std::unexpected(patcher::patch::PatcherError::invalid_state("no patches here"));
}

}  // namespace recording_checker
