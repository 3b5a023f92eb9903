#include "launcher/shell/startup/update_step.hpp"

#include <algorithm>

namespace launcher::shell {

std::string_view update_error_text(UpdateErrorKind kind) {
  switch (kind) {
    case UpdateErrorKind::Check:
      return "update check failed";
    case UpdateErrorKind::Download:
      return "update download failed";
    case UpdateErrorKind::SignatureVerification:
      return "update signature verification failed";
    case UpdateErrorKind::Installation:
      return "update installation failed";
  }
  return "update failed";
}

std::string_view splash_text(UpdateErrorKind kind) {
  switch (kind) {
    case UpdateErrorKind::Check:
      return "Update check failed";
    case UpdateErrorKind::Download:
      return "Update download failed";
    case UpdateErrorKind::SignatureVerification:
      return "Update signature verification failed";
    case UpdateErrorKind::Installation:
      return "Update installation failed";
  }
  return "Update failed";
}

std::string UpdateError::full_text() const { return std::string(update_error_text(kind)) + ": " + detail; }

int download_percent(std::uint64_t total, std::uint64_t content_length) {
  if (content_length == 0) return 0;
  const std::uint64_t scaled = total > UINT64_MAX / 100 ? UINT64_MAX : total * 100;
  return static_cast<int>(std::min<std::uint64_t>(100, scaled / content_length));
}

}  // namespace launcher::shell
