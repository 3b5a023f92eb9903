#pragma once
// MarkerLocks: one asynchronous lock per install root, held around every
// load-change-save of that root's marker file, so two writers (an install
// and a patch's bookkeeping, say) cannot drop each other's change. The key
// is the installs file's comparison form of the root, so one folder written
// two ways shares its lock. Entries are made on first use and kept for the
// life of the agent; the map's own lock is held only for the lookup.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/async/async_mutex.hpp"

namespace duskline::install_metadata {

class MarkerLocks {
 public:
  // The lock of the root whose comparison key is `root_key`.
  std::shared_ptr<runtime::async::AsyncMutex> for_root(const std::string& root_key) {
    std::lock_guard lock(mutex_);
    auto& slot = locks_[root_key];
    if (!slot) slot = std::make_shared<runtime::async::AsyncMutex>();
    return slot;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<runtime::async::AsyncMutex>> locks_;
};

}  // namespace duskline::install_metadata
