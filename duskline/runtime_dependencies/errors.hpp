#pragma once
// The failures of the runtime-dependency work and their fixed texts:
//   - RuntimeDependencyContext: the step that failed, put as context around a
//     lower-level failure (I/O, HTTP, JSON) that keeps its own code;
//   - DependencyInstallError: what went wrong with one dependency as a
//     whole; it becomes a CodedError without context;
//   - RuntimeDependencyError: the outcome of one failed download attempt,
//     Download (may be retried) or Fatal.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "duskline/errors/agent_error.hpp"
#include "patcher-download/error/download_error.hpp"
#include "runtime/io_error.hpp"
#include "runtime/uuid.hpp"

namespace duskline::runtime_dependencies {

struct RuntimeDependencyContext {
  struct FetchMetadata { runtime::Uuid product_id; };
  struct CreateWorkspace { std::string product_slug; };
  struct SaveSettings { std::string dependency_id; std::filesystem::path path; };
  struct Download { std::string dependency_id; std::string url; };
  struct WriteInstaller { std::string dependency_id; std::filesystem::path path; };
  struct ReadCachedInstaller { std::string dependency_id; std::filesystem::path path; };
  std::variant<FetchMetadata, CreateWorkspace, SaveSettings, Download, WriteInstaller, ReadCachedInstaller> value;

  // "fetching runtime dependency metadata for product {id}", ...
  std::string to_string() const;
  // The text in double quotes followed by the cause's debugging form.
  std::string debug_string(std::string_view cause_debug) const;
  // `cause` with this context as its outer message.
  errors::AgentError wrap(errors::AgentError cause) const;
};

struct DependencyInstallError {
  struct MissingUrl {};
  struct MissingHash {};
  struct HashMismatch { std::string expected; std::string actual; };
  struct InstallFailed { std::string reason; bool cancelled_by_user = false; };
  std::string id;
  std::string kind;
  std::variant<MissingUrl, MissingHash, HashMismatch, InstallFailed> value;

  std::string to_string() const;
  // download_failed for HashMismatch, cancelled for an InstallFailed the user
  // declined, internal_error otherwise.
  errors::ErrorCode code() const;
  // The client-facing error: code(), the text, no context.
  errors::CodedError coded() const;
  errors::AgentError into_error() const;
};

struct RuntimeDependencyError {
  struct Download { std::string dependency_id; std::string url; patcher_download::DownloadError source; };
  struct Fatal { errors::AgentError error; };
  std::variant<Download, Fatal> value;

  // Download: "downloading runtime dependency '{id}' from {url}"; Fatal: the
  // inner error's text.
  std::string to_string() const;
  // `Download { dependency_id: "...", url: "...", source: ... }` / `Fatal(...)`.
  std::string debug_string() const;
  // A Download whose innermost cause (below every context layer of the
  // download error) is a failure reading the body: worth another attempt.
  bool is_transient() const;
  // The chain: the Download text over the download engine's failure (so the
  // code is download_failed), or the Fatal error.
  errors::AgentError into_error() &&;
};

// How an installer run can fail.
struct InstallerRunError {
  struct ElevationCancelled { std::uint32_t code; };
  struct UnexpectedExitCode { std::uint32_t code; };
  struct Io { runtime::IoError error; };
  struct Other { std::string message; };
  // The file opened for the start is not the one that was checked.
  struct DigestMismatch { std::string actual; };
  std::variant<ElevationCancelled, UnexpectedExitCode, Io, Other, DigestMismatch> value;

  // The reason that follows "install failed: ".
  std::string reason() const;
};

// The dependency's error for a failed run: InstallFailed with the run's
// reason (cancelled for a declined prompt, internal_error otherwise), or
// HashMismatch (download_failed) when the file differed from its digest.
errors::AgentError installer_run_error(const std::string& id, const std::string& kind, const std::string& expected_hash,
                                       const InstallerRunError& failure);

// cancelled "runtime dependency preparation was paused".
errors::AgentError paused_error();
// download_failed "runtime dependency '{id}' does not have a usable installer file name in URL {url}".
errors::AgentError unusable_file_name_error(const std::string& id, const std::string& url);
// download_failed "runtime dependency '{id}' download returned HTTP status {status}".
errors::AgentError http_status_error(const std::string& id, std::uint16_t status);

}  // namespace duskline::runtime_dependencies
