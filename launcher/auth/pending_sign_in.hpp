#pragma once
// The one pending sign-in slot of the application: the address most
// recently opened for a sign-in (authorize or registration page), kept
// while the sign-in waits for its callback so that it can be opened again
// or shown in the launcher. The lock is held only to store, clear or copy.

#include <mutex>
#include <optional>
#include <string>

namespace launcher::auth {

class PendingSignIn {
 public:
  void store(std::string url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    url_.reset();
  }
  std::optional<std::string> url() const {
    std::lock_guard lock(mutex_);
    return url_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> url_;
};

}  // namespace launcher::auth
