#pragma once
// PatchDownloadError: the HTTP transport failures of a download as the
// patcher records them (PatcherError::Download), with their fixed display
// texts. Compiled into the error library (orv_patcher_error) with the other
// component errors.

#include <cstdint>
#include <string>
#include <variant>

namespace patcher::patch {

namespace download_failure {
struct HttpRequest { std::string message; };
struct HttpStatus { std::uint16_t status; std::string url; };
struct HttpBodyRead { std::string message; };
}  // namespace download_failure

struct PatchDownloadError {
  using Value = std::variant<download_failure::HttpRequest, download_failure::HttpStatus, download_failure::HttpBodyRead>;
  Value value;

  std::string to_string() const;
  std::string debug_string() const;
};
using DownloadFailure = PatchDownloadError;

}  // namespace patcher::patch
