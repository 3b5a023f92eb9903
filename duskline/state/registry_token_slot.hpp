#pragma once
// RegistryTokenSlot: the current registry bearer token, empty until the user
// interface supplies one. Shared by the registry client, the remote-log
// upload and the token route; read and written under a readers-writer lock.

#include <mutex>
#include <shared_mutex>
#include <string>

namespace duskline::state {

class RegistryTokenSlot {
 public:
  RegistryTokenSlot() = default;
  RegistryTokenSlot(const RegistryTokenSlot&) = delete;
  RegistryTokenSlot& operator=(const RegistryTokenSlot&) = delete;

  std::string read() const {
    std::shared_lock lock(mutex_);
    return token_;
  }
  void write(std::string token) {
    std::unique_lock lock(mutex_);
    token_ = std::move(token);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::string token_;
};

}  // namespace duskline::state
