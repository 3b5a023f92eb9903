/*
 * Turns typed failures into message text, error codes and finally AgentError. An installer run's
 * failure is first mapped to a DependencyInstallError, which picks code and text and becomes a
 * CodedError; steps and downloads instead put their text as context around a lower error. Each
 * std::visit here lists one lambda per alternative with no catch-all, so a new alternative does
 * not compile until it is given its text.
 */
#include "duskline/runtime_dependencies/errors.hpp"

#include <fmt/format.h>

#include "platform/process_text.hpp"
#include "runtime/overloaded.hpp"

namespace duskline::runtime_dependencies {
namespace {

using errors::AgentError;
using errors::CodedError;
using errors::ErrorCode;

std::string error_path_text(const std::filesystem::path& path) { return platform::utf8_lossy(path.string()); }

// Escapes only double quotes and backslashes, so a"b\c becomes "a\"b\\c"; other characters, line
// breaks included, are copied unchanged.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

AgentError coded_error(ErrorCode code, std::string message) { return CodedError{code, std::move(message), std::nullopt}.into_error(); }

}  // namespace

std::string RuntimeDependencyContext::to_string() const {
  return std::visit(
      runtime::Overloaded{
          [](const FetchMetadata& c) {
            return fmt::format("fetching runtime dependency metadata for product {}", c.product_id.to_string());
          },
          [](const CreateWorkspace& c) {
            return fmt::format("creating runtime dependency workspace for product '{}'", c.product_slug);
          },
          [](const SaveSettings& c) {
            return fmt::format("saving runtime dependency '{}' product settings to {}", c.dependency_id, error_path_text(c.path));
          },
          [](const Download& c) { return fmt::format("downloading runtime dependency '{}' from {}", c.dependency_id, c.url); },
          [](const WriteInstaller& c) {
            return fmt::format("writing runtime dependency installer '{}' to {}", c.dependency_id, error_path_text(c.path));
          },
          [](const ReadCachedInstaller& c) {
            return fmt::format("reading cached runtime dependency installer '{}' at {}", c.dependency_id, error_path_text(c.path));
          },
      },
      value);
}

// Only the context text is quoted and escaped here; cause_debug is inserted as it comes, so the
// caller passes it already in debugging form.
std::string RuntimeDependencyContext::debug_string(std::string_view cause_debug) const {
  return fmt::format("{}\n\nCaused by:\n    {}", debug_quote(to_string()), cause_debug);
}

// Takes the cause by value and moves it on, so a caller that still needs the original must pass a
// copy.
AgentError RuntimeDependencyContext::wrap(AgentError cause) const { return std::move(cause).with_context(to_string()); }

std::string DependencyInstallError::to_string() const {
  return std::visit(runtime::Overloaded{
                        [&](const MissingUrl&) {
                          return fmt::format("runtime dependency '{}' ({}) does not define a download URL", id, kind);
                        },
                        [&](const MissingHash&) {
                          return fmt::format("runtime dependency '{}' ({}) does not define a download hash", id, kind);
                        },
                        [&](const HashMismatch& m) {
                          return fmt::format("runtime dependency '{}' ({}) hash mismatch: expected {}, got {}", id, kind,
                                             m.expected, m.actual);
                        },
                        [&](const InstallFailed& f) {
                          return fmt::format("runtime dependency '{}' ({}) install failed: {}", id, kind, f.reason);
                        },
                    },
                    value);
}

// MissingUrl, MissingHash and an InstallFailed without the user flag all fall through to
// InternalError.
ErrorCode DependencyInstallError::code() const {
  if (std::holds_alternative<HashMismatch>(value)) return ErrorCode::DownloadFailed;
  // get_if gives null for the other alternatives, so f has to be tested before the flag is read.
  if (const auto* f = std::get_if<InstallFailed>(&value); f && f->cancelled_by_user) return ErrorCode::Cancelled;
  return ErrorCode::InternalError;
}

// Code and text are both derived from the same value, so they cannot disagree about which failure
// occurred.
CodedError DependencyInstallError::coded() const { return CodedError{code(), to_string(), std::nullopt}; }

AgentError DependencyInstallError::into_error() const { return coded().into_error(); }

std::string RuntimeDependencyError::to_string() const {
  return std::visit(runtime::Overloaded{
                        [](const Download& d) {
                          // Names only the attempt, not why it failed; the source's own text is
                          // added by into_error as the inner error.
                          return fmt::format("downloading runtime dependency '{}' from {}", d.dependency_id, d.url);
                        },
                        [](const Fatal& f) { return f.error.to_string(); },
                    },
                    value);
}

std::string RuntimeDependencyError::debug_string() const {
  return std::visit(runtime::Overloaded{
                        [](const Download& d) {
                          // Doubled braces are fmt's escape for literal ones. The id and URL are
                          // quoted here, while the source supplies its own debugging form.
                          return fmt::format("Download {{ dependency_id: {}, url: {}, source: {} }}", debug_quote(d.dependency_id),
                                             debug_quote(d.url), d.source.debug_string());
                        },
                        [](const Fatal& f) { return fmt::format("Fatal({})", debug_quote(f.error.alternate())); },
                    },
                    value);
}

// Decides by the innermost download error: HttpBodyRead wrapped in two WithContext layers still
// gives true, while any other innermost kind gives false, and so does Fatal.
bool RuntimeDependencyError::is_transient() const {
  const auto* d = std::get_if<Download>(&value);
  if (!d) return false;
  // A pointer walks down the layers, so nothing is copied; it stays valid because this object owns
  // the whole chain.
  const patcher_download::DownloadError* e = &d->source;
  while (const auto* layer = e->get_if<patcher_download::DownloadError::WithContext>()) e = layer->source.get();
  return e->is<patcher_download::DownloadError::HttpBodyRead>();
}

// Callable only on an rvalue because the Fatal branch moves the stored error out; that object's
// error should not be read afterwards.
AgentError RuntimeDependencyError::into_error() && {
  if (auto* f = std::get_if<Fatal>(&value)) return std::move(f->error);
  auto& d = std::get<Download>(value);
  // The source survives only as text in the result, so is_transient has to be asked before
  // converting.
  return AgentError(errors::DownloadError{d.source.to_string()}).with_context(to_string());
}

// installer_run_error handles DigestMismatch before it asks for a reason, so that text never
// follows "install failed: " by that route.
std::string InstallerRunError::reason() const {
  return std::visit(runtime::Overloaded{
                        [](const ElevationCancelled&) {
                          return std::string("runtime dependency installation was cancelled by the user");
                        },
                        [](const UnexpectedExitCode& e) {
                          return fmt::format("runtime dependency installer exited with unexpected code {}", e.code);
                        },
                        [](const Io& e) { return e.error.to_string(); },
                        [](const Other& e) { return e.message; },
                        [](const DigestMismatch& e) { return "installer digest mismatch: got " + e.actual; },
                    },
                    value);
}

// expected_hash is used only for a digest mismatch, where it is paired with the digest actually
// found; for the other failures it is ignored.
AgentError installer_run_error(const std::string& id, const std::string& kind, const std::string& expected_hash,
                               const InstallerRunError& failure) {
  if (const auto* m = std::get_if<InstallerRunError::DigestMismatch>(&failure.value))
    return DependencyInstallError{id, kind, DependencyInstallError::HashMismatch{expected_hash, m->actual}}.into_error();
  // This flag is what later makes code() answer Cancelled. ElevationCancelled gives InstallFailed
  // with the flag true, whereas UnexpectedExitCode 5 gives it false, hence InternalError and a
  // reason ending in "unexpected code 5".
  const bool cancelled = std::holds_alternative<InstallerRunError::ElevationCancelled>(failure.value);
  return DependencyInstallError{id, kind, DependencyInstallError::InstallFailed{failure.reason(), cancelled}}.into_error();
}

// Shares the Cancelled code with a declined elevation prompt, so only the message tells the two
// apart.
AgentError paused_error() { return coded_error(ErrorCode::Cancelled, "runtime dependency preparation was paused"); }

AgentError unusable_file_name_error(const std::string& id, const std::string& url) {
  return coded_error(ErrorCode::DownloadFailed,
               fmt::format("runtime dependency '{}' does not have a usable installer file name in URL {}", id, url));
}

AgentError http_status_error(const std::string& id, std::uint16_t status) {
  // The status appears only in the text: 404 and 503 both carry DownloadFailed, so callers cannot
  // tell them apart by code.
  return coded_error(ErrorCode::DownloadFailed, fmt::format("runtime dependency '{}' download returned HTTP status {}", id, status));
}

}  // namespace duskline::runtime_dependencies
