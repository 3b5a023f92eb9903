#pragma once
// SecretMasker: texts that must never reach a log output (bearer tokens, the
// launcher's token). A dispatcher that holds one replaces every occurrence of
// a secret, raw or percent-encoded, in messages, field values and span fields
// before any sink sees the event. Thread-safe; shared by whoever learns a
// secret (the token hand-over, the uploader) and the dispatcher.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::log {

inline constexpr std::string_view kMaskedSecret = "<redacted>";

class SecretMasker {
 public:
  SecretMasker() = default;
  SecretMasker(const SecretMasker&) = delete;
  SecretMasker& operator=(const SecretMasker&) = delete;

  // Registers a secret; empty texts are ignored, repeats are kept once.
  void add(std::string_view secret);
  // True once any secret is known (lock-free; lets the hot path skip masking).
  bool active() const { return active_.load(std::memory_order_acquire); }
  // Replaces every known secret in `text`. Takes no lock.
  void mask(std::string& text) const;
  std::string masked(std::string_view text) const;

 private:
  using Forms = std::vector<std::string>;  // raw and percent-encoded forms, longest first
  std::mutex mutex_;                       // serialises add()
  // Every list published so far; readers use the newest without locking, so
  // none is freed before the masker.
  std::vector<std::unique_ptr<const Forms>> published_;
  std::atomic<const Forms*> current_{nullptr};
  std::atomic<bool> active_{false};
};

}  // namespace runtime::log
