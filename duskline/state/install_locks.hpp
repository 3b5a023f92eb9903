#pragma once
// InstallLocks: one asynchronous lock per install root, so the load, change
// and save of a root's marker file by one task (an install, a selection
// change, a patch) never interleaves with another's and drops its change.
// Roots are keyed as the installs file compares them (clean_install_root,
// then install_root_key), so two spellings of one root share a lock. Entries
// are made on first use and kept for the life of the agent (an agent knows a
// handful of installs).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/paths/path_text.hpp"
#include "runtime/async/async_mutex.hpp"

namespace duskline::state {

class InstallLocks {
 public:
  explicit InstallLocks(platform::paths::Flavour flavour = platform::paths::native_flavour()) : flavour_(flavour) {}
  InstallLocks(const InstallLocks&) = delete;
  InstallLocks& operator=(const InstallLocks&) = delete;

  // The lock of `install_root`: hold its guard from before the marker is
  // loaded until after it is saved.
  std::shared_ptr<runtime::async::AsyncMutex> for_root(std::string_view install_root);

 private:
  const platform::paths::Flavour flavour_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<runtime::async::AsyncMutex>> locks_;
};

}  // namespace duskline::state
