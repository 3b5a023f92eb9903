#pragma once
// RegistryTokenSlot: the current registry bearer token, empty until the user
// interface supplies one. Shared by the registry client, the remote-log
// upload and the token route; read and written under a readers-writer lock.
// A token is handed to the log masker before anyone can read it, so no log
// line, whoever writes it, shows a token that was ever in the slot. Work
// that could not reach the registry for want of a token can wait for one to
// be stored (store_waiter).

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "runtime/async/notify.hpp"
#include "runtime/log_secrets.hpp"

namespace duskline::registry_client {

class RegistryTokenSlot {
 public:
  explicit RegistryTokenSlot(std::shared_ptr<runtime::log::SecretMasker> masker = nullptr)
      : masker_(std::move(masker)) {}
  RegistryTokenSlot(const RegistryTokenSlot&) = delete;
  RegistryTokenSlot& operator=(const RegistryTokenSlot&) = delete;

  std::string read() const {
    std::shared_lock lock(mutex_);
    return token_;
  }
  void write(std::string token) {
    if (masker_) masker_->add(token);
    {
      std::unique_lock lock(mutex_);
      token_ = std::move(token);
    }
    stored_.notify_all();
  }

  // Stores `token` when it differs from the stored one (byte for byte),
  // running `before_store` first under the same write lock, so a reader sees
  // either the old token with what `before_store` clears or the new token
  // without it. False when the token was already there. `before_store` must
  // not read the slot.
  template <class F>
  bool replace(const std::string& token, F&& before_store) {
    if (masker_) masker_->add(token);
    {
      std::unique_lock lock(mutex_);
      if (token_ == token) return false;
      std::forward<F>(before_store)();
      token_ = token;
    }
    stored_.notify_all();
    return true;
  }

  // Woken by the next store of a token (a changed one for replace). Register
  // before reading the slot, so a store in between is not missed.
  runtime::async::Notify::Waiter store_waiter() { return stored_.register_waiter(); }

 private:
  const std::shared_ptr<runtime::log::SecretMasker> masker_;
  mutable std::shared_mutex mutex_;
  std::string token_;
  runtime::async::Notify stored_;
};

}  // namespace duskline::registry_client
