/*
 * Finds or makes the lock for an install root; the key is built before the mutex is taken, which
 * then covers only the map.
 */
#include "duskline/state/install_locks.hpp"

#include "duskline/state/installs_file.hpp"

namespace duskline::state {

std::shared_ptr<runtime::async::AsyncMutex> InstallLocks::for_root(std::string_view install_root) {
  const std::string key = install_root_key(flavour_, clean_install_root(install_root));
  std::lock_guard lock(mutex_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<runtime::async::AsyncMutex>();
  return slot;
}

}  // namespace duskline::state
