/*
 * Keeps a growing set of secret forms and replaces them in texts. Writers take turns under the
 * mutex, copy the newest list, extend it and publish the copy through an atomic pointer; readers
 * load that pointer and walk a list that no longer changes.
 */
#include "runtime/log_secrets.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace runtime::log {
namespace {

std::string percent_encoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

void SecretMasker::add(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard lock(mutex_);
  const Forms* now = current_.load(std::memory_order_relaxed);
  auto next = std::make_unique<Forms>(now ? *now : Forms{});
  bool changed = false;
  for (std::string form : {std::string(secret), percent_encoded(secret)}) {
    if (std::ranges::find(*next, form) == next->end()) {
      next->push_back(std::move(form));
      changed = true;
    }
  }
  if (!changed) return;
  // Longest first, because with "abc" replaced before "abcdef" the tail "def" would stay in the
  // text.
  std::ranges::sort(*next, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  current_.store(next.get(), std::memory_order_release);
  published_.push_back(std::move(next));
  // Set after the list is published, so a reader that sees true also finds a list.
  active_.store(true, std::memory_order_release);
}

void SecretMasker::mask(std::string& text) const {
  const Forms* forms = current_.load(std::memory_order_acquire);
  if (forms == nullptr) return;
  for (const auto& secret : *forms) {
    // The search resumes behind the inserted marker, so a secret that occurs within the marker
    // cannot loop forever.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kMaskedSecret.size())) {
      text.replace(pos, secret.size(), kMaskedSecret);
    }
  }
}

std::string SecretMasker::masked(std::string_view text) const {
  std::string out(text);
  mask(out);
  return out;
}

}  // namespace runtime::log
