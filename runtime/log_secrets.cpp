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
  for (std::string form : {std::string(secret), percent_encoded(secret)}) {
    if (std::ranges::find(secrets_, form) == secrets_.end()) secrets_.push_back(std::move(form));
  }
  std::ranges::sort(secrets_, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  active_.store(true, std::memory_order_release);
}

void SecretMasker::mask(std::string& text) const {
  if (!active()) return;
  std::lock_guard lock(mutex_);
  for (const auto& secret : secrets_) {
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
