/*
 * Converts error codes to and from their names and renders error records as diagnostic text. Both
 * name tables are indexed by the numeric value of ErrorCode, so they rely on the order of the enum
 * in the header. The debug_string overloads nest: the CodedError form calls the ErrorContext form,
 * which picks the overload for the alternative held, and that one renders its entries. The tables
 * are constant, and nothing else is shared between calls.
 */
#include "duskline/errors/coded_error.hpp"

#include <fmt/format.h>

namespace duskline::errors {
namespace {

// Entry i must name the enumerator with value i; "PatcherBusy" is entry 8, for example. Too many
// entries fail to compile, but one too few compiles and leaves an empty name at the end.
constexpr std::array<std::string_view, kErrorCodeCount> kNames = {
    "AuthRequired", "InvalidRequest", "InstallRootForbidden", "InstallRootWrongProduct", "ProductNotInstalled",
    "ModuleNotFound", "NoModulesSelected", "AlreadyInstalled", "PatcherBusy", "PathConflict", "RegistryUnavailable",
    "DownloadFailed", "PermissionDenied", "FileLocked", "DiskFull", "IoError", "PathInvalid", "DatabaseCorrupted",
    "DatabaseLocked", "DatabaseError", "VerificationFailed", "DecompressionFailed", "ManifestInvalid", "RepairFailed",
    "UnsupportedVersion", "CacheFull", "MetadataCorrupted", "Cancelled", "InternalError"};

constexpr std::array<std::string_view, kErrorCodeCount> kJsonNames = {
    "auth_required", "invalid_request", "install_root_forbidden", "install_root_wrong_product", "product_not_installed",
    "module_not_found", "no_modules_selected", "already_installed", "patcher_busy", "path_conflict",
    "registry_unavailable", "download_failed", "permission_denied", "file_locked", "disk_full", "io_error",
    "path_invalid", "database_corrupted", "database_locked", "database_error", "verification_failed",
    "decompression_failed", "manifest_invalid", "repair_failed", "unsupported_version", "cache_full",
    "metadata_corrupted", "cancelled", "internal_error"};

// Escapes the quote, the backslash, newline, carriage return and tab; other bytes are copied as
// they are, so multi-byte UTF-8 text stays intact.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A present but empty text gives Some(""), which stays distinct from None.
std::string optional_text(const std::optional<std::string>& v) { return v ? "Some(" + quote_text(*v) + ")" : "None"; }

// T needs a debug_string overload. An empty vector gives "[]".
template <class T>
std::string list(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(items[i]);
  }
  return out + "]";
}

// Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping; the two-digit
// format keeps leading zeros, so byte 10 prints as "0a".
std::string uuid_text(const std::array<std::uint8_t, 16>& b) {
  std::string hex;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

}  // namespace

std::string_view error_code_name(ErrorCode code) { return kNames[static_cast<std::size_t>(code)]; }

std::string_view error_code_json_name(ErrorCode code) { return kJsonNames[static_cast<std::size_t>(code)]; }

// The match is exact and case-sensitive.
std::optional<ErrorCode> error_code_from_json_name(std::string_view name) {
  for (std::size_t i = 0; i < kErrorCodeCount; ++i)
    if (kJsonNames[i] == name) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

std::string debug_string(const PatchLockingProcessContext& v) {
  // Doubled braces are how fmt writes one literal brace.
  return fmt::format("PatchLockingProcessContext {{ app_name: {}, pid: {}, service_name: {} }}", optional_text(v.app_name),
                     v.pid, optional_text(v.service_name));
}

std::string debug_string(const PatchTargetFileContext& v) {
  return fmt::format("PatchTargetFileContext {{ path: {}, directory: {}, locking_processes: {} }}", quote_text(v.path),
                     quote_text(v.directory), list(v.locking_processes));
}

std::string debug_string(const PathConflictEntry& v) {
  // The ids are plain byte arrays without a debug_string overload, so list() cannot render them.
  std::string ids = "[";
  for (std::size_t i = 0; i < v.module_ids.size(); ++i) {
    if (i) ids += ", ";
    ids += uuid_text(v.module_ids[i]);
  }
  ids += "]";
  return fmt::format("PathConflictEntry {{ path: {}, module_ids: {} }}", quote_text(v.path), ids);
}

std::string debug_string(const PathConflictContext& v) {
  return fmt::format("PathConflictContext {{ conflicts: {} }}", list(v.conflicts));
}

std::string debug_string(const ErrorContext& v) {
  if (const auto* f = std::get_if<PatchTargetFileContext>(&v)) return "PatchTargetFile(" + debug_string(*f) + ")";
  // With two alternatives, whatever is not the first is the second; a third would make std::get
  // throw here.
  return "PathConflict(" + debug_string(std::get<PathConflictContext>(v)) + ")";
}

std::string debug_string(const CodedError& v) {
  return fmt::format("CodedError {{ code: {}, message: {}, context: {} }}", error_code_name(v.code), quote_text(v.message),
                     v.context ? "Some(" + debug_string(*v.context) + ")" : std::string("None"));
}

}  // namespace duskline::errors
