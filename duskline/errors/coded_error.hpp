#pragma once
// CodedError: the one record through which the agent reports a failure a
// client can see: a code, the sentence shown to the user and, for two kinds
// of failure, a structured context. Plain data; every record owns its texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace duskline::errors {

class AgentError;

enum class ErrorCode : std::uint8_t {
  AuthRequired, InvalidRequest, InstallRootForbidden, InstallRootWrongProduct, ProductNotInstalled, ModuleNotFound,
  NoModulesSelected, AlreadyInstalled, PatcherBusy, PathConflict, RegistryUnavailable, DownloadFailed,
  PermissionDenied, FileLocked, DiskFull, IoError, PathInvalid, DatabaseCorrupted, DatabaseLocked, DatabaseError,
  VerificationFailed, DecompressionFailed, ManifestInvalid, RepairFailed, UnsupportedVersion, CacheFull,
  MetadataCorrupted, Cancelled, InternalError,
};
inline constexpr std::size_t kErrorCodeCount = 29;

// The value name of the diagnostic form and the log ("AuthRequired", ...).
std::string_view error_code_name(ErrorCode code);
// The name clients see ("auth_required", ...).
std::string_view error_code_json_name(ErrorCode code);
// The code of a client-facing name; none for any other text.
std::optional<ErrorCode> error_code_from_json_name(std::string_view name);

struct PatchLockingProcessContext {
  std::optional<std::string> app_name;
  std::uint32_t pid = 0;
  std::optional<std::string> service_name;
  bool operator==(const PatchLockingProcessContext&) const = default;
};

struct PatchTargetFileContext {
  std::string path;
  std::string directory;
  std::vector<PatchLockingProcessContext> locking_processes;
  bool operator==(const PatchTargetFileContext&) const = default;
};

struct PathConflictEntry {
  std::string path;
  std::vector<std::array<std::uint8_t, 16>> module_ids;  // module UUIDs
  bool operator==(const PathConflictEntry&) const = default;
};

struct PathConflictContext {
  std::vector<PathConflictEntry> conflicts;
  bool operator==(const PathConflictContext&) const = default;
};

using ErrorContext = std::variant<PatchTargetFileContext, PathConflictContext>;

struct CodedError {
  ErrorCode code = ErrorCode::InternalError;
  std::string message;
  std::optional<ErrorContext> context;

  // The display form: the message alone.
  const std::string& display() const { return message; }

  // Moves this record into a general error value whose chain holds it as a
  // recognisable link (agent_error.hpp defines it).
  AgentError into_error() &&;
};

// Diagnostic forms: type or variant name, then the fields in declaration
// order; texts quoted, absent values as None, UUIDs hyphenated lower case.
std::string debug_string(const PatchLockingProcessContext& value);
std::string debug_string(const PatchTargetFileContext& value);
std::string debug_string(const PathConflictEntry& value);
std::string debug_string(const PathConflictContext& value);
std::string debug_string(const ErrorContext& value);
std::string debug_string(const CodedError& value);

}  // namespace duskline::errors
