#pragma once
// A patcher for the check's tests: each check is answered with the next
// scripted reply (an empty outcome when none is left) and its parameters
// are kept; patches are refused. A held check keeps the worker busy.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "duskline/patcher_worker/command.hpp"
#include "runtime/async/completion.hpp"

namespace recording_checker {

class RecordingChecker final : public duskline::patcher_worker::PatcherBackend {
 public:
  using Reply = std::function<patcher::patch::PatcherResult<duskline::patcher_worker::CheckOutcome>()>;
  void script(std::vector<Reply> replies);
  std::vector<duskline::patcher_worker::CheckParameters> checks() const;
  // The next check waits until release().
  void hold_next();
  void release();
  bool holding() const { return holding_.load(); }

  boost::asio::awaitable<patcher::patch::PatcherResult<duskline::patcher_worker::CheckOutcome>> check(
      const duskline::patcher_worker::CheckParameters& p, runtime::CancellationToken) override;
  boost::asio::awaitable<patcher::patch::PatcherResult<void>> patch(const patcher::patch::updater::PatchRequestParameters&,
                                                                   runtime::CancellationToken) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Reply> replies_;
  std::vector<duskline::patcher_worker::CheckParameters> checks_;
  std::shared_ptr<runtime::async::Completion<bool>> gate_;
  bool hold_ = false;
  std::atomic<bool> holding_{false};
};

}  // namespace recording_checker
