#include "patcher/patch/error/component_errors.hpp"

#include <fmt/format.h>

#include "patcher/patch/error/debug_format.hpp"
#include "patcher/patch/error/patcher_error.hpp"
#include "runtime/overloaded.hpp"

namespace patcher::patch {

using debug_format::quote;

namespace {
using runtime::Overloaded;

std::string hex16(std::int64_t v) { return fmt::format("{:016X}", static_cast<std::uint64_t>(v)); }

// The display text of the error a variant's alternative wraps (its `source`),
// or none for an alternative that wraps no error.
template <class Variant>
std::optional<std::string> source_text(const Variant& value) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        if constexpr (requires { e.source; }) {
          return e.source.to_string();
        } else {
          return std::nullopt;
        }
      },
      value);
}
}  // namespace

std::string SqliteError::debug_string() const {
  return fmt::format("SqliteFailure {{ code: {}, message: {} }}", code, quote(message));
}

std::string HttpClientError::debug_string() const { return fmt::format("HttpClientError({})", quote(message)); }

// ---- PatchDatabaseError
std::string PatchDatabaseError::to_string() const {
  using namespace db_error;
  return std::visit(
      Overloaded{
          [](const EmptyFilename&) -> std::string { return "Empty filename"; },
          [](const RelativePath&) -> std::string { return "Relative paths not supported"; },
          [](const InvalidApplicationId& e) { return fmt::format("Invalid application ID: {}", e.id); },
          [](const OpenFailed&) -> std::string { return "Error opening database"; },
          [](const FileNotFound&) -> std::string { return "File does not exist"; },
          [](const PragmaFailed& e) { return fmt::format("Error setting {}", e.pragma); },
          [](const PragmaReadFailed& e) { return fmt::format("Error reading {}", e.pragma); },
          [](const CreateTablesFailed&) -> std::string { return "Error creating tables"; },
          [](const UncleanShutdown& e) {
            return fmt::format(
                "The database wasn't closed cleanly because a journal with size {} and timestamp {} exists", e.size,
                e.timestamp);
          },
          [](const ReadFileFailed&) -> std::string { return "Error reading file"; },
          [](const ReadChunkFailed&) -> std::string { return "Error reading chunk"; },
          [](const QueryCancelled&) -> std::string { return "Database query cancelled"; },
          [](const ConfigureQueryCancellationFailed&) -> std::string {
            return "Error configuring database query cancellation";
          },
          [](const WriteFileFailed&) -> std::string { return "Error writing file"; },
          [](const WriteChunkFailed& e) {
            return fmt::format("Error updating chunk {} for file {}", hex16(e.chunk_id), hex16(e.path_id));
          },
          [](const PurgeReadonly&) -> std::string { return "Can't purge readonly database"; },
          [](const PurgeUnowned&) -> std::string { return "Can't purge unowned database"; },
          [](const DeleteFileFailed&) -> std::string { return "Error deleting database file"; },
          [](const ConfigureFailed&) -> std::string { return "Error configuring database"; },
      },
      value);
}

std::string PatchDatabaseError::debug_string() const {
  using namespace db_error;
  return std::visit(
      Overloaded{
          [](const EmptyFilename&) -> std::string { return "EmptyFilename"; },
          [](const RelativePath&) -> std::string { return "RelativePath"; },
          [](const InvalidApplicationId& e) { return fmt::format("InvalidApplicationId({})", e.id); },
          [](const OpenFailed& e) { return "OpenFailed(" + e.source.debug_string() + ")"; },
          [](const FileNotFound&) -> std::string { return "FileNotFound"; },
          [](const PragmaFailed& e) {
            return fmt::format("PragmaFailed {{ pragma: {}, source: {} }}", quote(e.pragma), e.source.debug_string());
          },
          [](const PragmaReadFailed& e) {
            return fmt::format("PragmaReadFailed {{ pragma: {}, source: {} }}", quote(e.pragma),
                               e.source.debug_string());
          },
          [](const CreateTablesFailed& e) { return "CreateTablesFailed(" + e.source.debug_string() + ")"; },
          [](const UncleanShutdown& e) {
            return fmt::format("UncleanShutdown {{ size: {}, timestamp: {} }}", e.size, e.timestamp);
          },
          [](const ReadFileFailed& e) { return "ReadFileFailed(" + e.source.debug_string() + ")"; },
          [](const ReadChunkFailed& e) { return "ReadChunkFailed(" + e.source.debug_string() + ")"; },
          [](const QueryCancelled&) -> std::string { return "QueryCancelled"; },
          [](const ConfigureQueryCancellationFailed& e) {
            return "ConfigureQueryCancellationFailed(" + e.source.debug_string() + ")";
          },
          [](const WriteFileFailed& e) { return "WriteFileFailed(" + e.source.debug_string() + ")"; },
          [](const WriteChunkFailed& e) {
            return fmt::format("WriteChunkFailed {{ chunk_id: {}, path_id: {}, source: {} }}", e.chunk_id, e.path_id,
                               e.source.debug_string());
          },
          [](const PurgeReadonly&) -> std::string { return "PurgeReadonly"; },
          [](const PurgeUnowned&) -> std::string { return "PurgeUnowned"; },
          [](const DeleteFileFailed& e) { return "DeleteFileFailed(" + e.source.debug_string() + ")"; },
          [](const ConfigureFailed& e) { return "ConfigureFailed(" + e.source.debug_string() + ")"; },
      },
      value);
}

std::optional<std::string> PatchDatabaseError::cause() const { return source_text(value); }

// ---- PatchChunkCacheError
std::string PatchChunkCacheError::to_string() const {
  using namespace cache_error;
  return std::visit(
      Overloaded{
          [](const CreateCacheDirectory& e) {
            return fmt::format("Failed to create cache directory {}: {}", e.path.string(), e.source.to_string());
          },
          [](const CreateCacheFile& e) {
            return fmt::format("Failed to create cache file in {}: {}", e.path.string(), e.source.to_string());
          },
          [](const StorageRead& e) {
            return fmt::format("Chunk cache read failed at offset {} (len {}): {}", e.offset, e.len,
                               e.source.to_string());
          },
          [](const StorageWrite& e) {
            return fmt::format("Chunk cache write failed at offset {} (len {}): {}", e.offset, e.len,
                               e.source.to_string());
          },
          [](const StorageFlush& e) { return fmt::format("Chunk cache flush failed: {}", e.source.to_string()); },
          [](const TaskCancelled& e) { return fmt::format("Chunk cache task cancelled while {}", e.context); },
          [](const EntryMissing& e) { return fmt::format("Chunk cache entry missing for {:016X}", e.chunk_id); },
          [](const EntryTooLarge& e) {
            return fmt::format("Chunk cache entry too large: {} bytes exceeds max {}", e.requested, e.max);
          },
          [](const CacheFull& e) {
            return fmt::format("Chunk cache full: requested {} bytes, available {}", e.requested, e.available);
          },
      },
      value);
}

std::string PatchChunkCacheError::debug_string() const {
  using namespace cache_error;
  return std::visit(
      Overloaded{
          [](const CreateCacheDirectory& e) {
            return fmt::format("CreateCacheDirectory {{ path: {}, source: {} }}", debug_format::quote_path(e.path),
                               e.source.debug_string());
          },
          [](const CreateCacheFile& e) {
            return fmt::format("CreateCacheFile {{ path: {}, source: {} }}", debug_format::quote_path(e.path), e.source.debug_string());
          },
          [](const StorageRead& e) {
            return fmt::format("StorageRead {{ offset: {}, len: {}, source: {} }}", e.offset, e.len,
                               e.source.debug_string());
          },
          [](const StorageWrite& e) {
            return fmt::format("StorageWrite {{ offset: {}, len: {}, source: {} }}", e.offset, e.len,
                               e.source.debug_string());
          },
          [](const StorageFlush& e) { return fmt::format("StorageFlush {{ source: {} }}", e.source.debug_string()); },
          [](const TaskCancelled& e) { return fmt::format("TaskCancelled {{ context: {} }}", quote(e.context)); },
          [](const EntryMissing& e) { return fmt::format("EntryMissing {{ chunk_id: {} }}", e.chunk_id); },
          [](const EntryTooLarge& e) {
            return fmt::format("EntryTooLarge {{ requested: {}, max: {} }}", e.requested, e.max);
          },
          [](const CacheFull& e) {
            return fmt::format("CacheFull {{ requested: {}, available: {} }}", e.requested, e.available);
          },
      },
      value);
}

std::optional<std::string> PatchChunkCacheError::cause() const { return source_text(value); }

// ---- PatchDownloadError
std::string PatchDownloadError::to_string() const {
  using namespace download_failure;
  return std::visit(Overloaded{
                        [](const HttpRequest& e) { return fmt::format("http request failed: {}", e.message); },
                        [](const HttpStatus& e) { return fmt::format("http status {} for {}", e.status, e.url); },
                        [](const HttpBodyRead& e) { return fmt::format("http body read failed: {}", e.message); },
                    },
                    value);
}

std::string PatchDownloadError::debug_string() const {
  using namespace download_failure;
  return std::visit(
      Overloaded{
          [](const HttpRequest& e) { return "HttpRequest(" + quote(e.message) + ")"; },
          [](const HttpStatus& e) { return fmt::format("HttpStatus {{ status: {}, url: {} }}", e.status, quote(e.url)); },
          [](const HttpBodyRead& e) { return "HttpBodyRead(" + quote(e.message) + ")"; },
      },
      value);
}

// ---- PatchUpdaterError
std::string_view verify_failure_kind_name(VerifyFailureKind kind) {
  switch (kind) {
    case VerifyFailureKind::GenericIo: return "GenericIo";
    case VerifyFailureKind::FilesystemState: return "FilesystemState";
    case VerifyFailureKind::PermissionDenied: return "PermissionDenied";
    case VerifyFailureKind::MissingPath: return "MissingPath";
    case VerifyFailureKind::RepairRequired: return "RepairRequired";
    case VerifyFailureKind::ResourceBusy: return "ResourceBusy";
  }
  return "GenericIo";
}

bool is_repairable(VerifyFailureKind kind) {
  return kind == VerifyFailureKind::GenericIo || kind == VerifyFailureKind::MissingPath ||
         kind == VerifyFailureKind::RepairRequired;
}

std::string PatchUpdaterError::to_string() const {
  using namespace updater_error;
  return std::visit(Overloaded{
                        [](const DatabaseNull&) -> std::string { return "Argument database can't be null"; },
                        [](const ManifestNull&) -> std::string { return "Argument manifest can't be null"; },
                        [](const VerifyFailed& e) { return e.message; },
                        [](const UpdateFailed& e) { return e.message; },
                    },
                    value);
}

std::string PatchUpdaterError::debug_string() const {
  using namespace updater_error;
  return std::visit(Overloaded{
                        [](const DatabaseNull&) -> std::string { return "DatabaseNull"; },
                        [](const ManifestNull&) -> std::string { return "ManifestNull"; },
                        [](const VerifyFailed& e) {
                          return fmt::format("VerifyFailed {{ kind: {}, message: {} }}",
                                             verify_failure_kind_name(e.kind), quote(e.message));
                        },
                        [](const UpdateFailed& e) {
                          return fmt::format("UpdateFailed {{ kind: {}, message: {} }}",
                                             verify_failure_kind_name(e.kind), quote(e.message));
                        },
                    },
                    value);
}

// ---- PatchRepairerError
std::string PatchRepairerError::to_string() const {
  using namespace repairer_error;
  return std::visit(Overloaded{
                        [](const DatabaseNull&) -> std::string { return "Argument database can't be null"; },
                        [](const ManifestNull&) -> std::string { return "Argument manifest can't be null"; },
                        [](const PurgeFailed&) -> std::string { return "Error purging database"; },
                        [](const RebuildFailed&) -> std::string { return "Error rebuilding patch database"; },
                        [](const RechunkFiles&) -> std::string { return "Error rechunking files"; },
                        [](const DeleteFiles&) -> std::string { return "Error deleting files"; },
                        [](const CommitTransaction&) -> std::string { return "Error committing database transaction"; },
                    },
                    value);
}

std::string PatchRepairerError::debug_string() const {
  using namespace repairer_error;
  return std::visit(Overloaded{
                        [](const DatabaseNull&) -> std::string { return "DatabaseNull"; },
                        [](const ManifestNull&) -> std::string { return "ManifestNull"; },
                        [](const PurgeFailed& e) { return "PurgeFailed { source: " + e.source->debug_string() + " }"; },
                        [](const RebuildFailed& e) {
                          return "RebuildFailed { source: " + e.source->debug_string() + " }";
                        },
                        [](const RechunkFiles&) -> std::string { return "RechunkFiles"; },
                        [](const DeleteFiles&) -> std::string { return "DeleteFiles"; },
                        [](const CommitTransaction&) -> std::string { return "CommitTransaction"; },
                    },
                    value);
}

const PatcherError* PatchRepairerError::source() const {
  if (auto* e = std::get_if<repairer_error::PurgeFailed>(&value)) return e->source.get();
  if (auto* e = std::get_if<repairer_error::RebuildFailed>(&value)) return e->source.get();
  return nullptr;
}

// ---- PatchVerifierError
std::string PatchVerifierError::to_string() const {
  using namespace verifier_error;
  return std::visit(
      Overloaded{
          [](const EnumerateDatabaseFiles&) -> std::string { return "Error enumerating files in database"; },
          [](const ListInstallPath&) -> std::string { return "Error listing contents of install path"; },
          [](const DirectoryScanTaskFailed& e) {
            return fmt::format("Directory scan task failed for {}: {}", e.path, e.message);
          },
          [](const RetrieveMatchResult&) -> std::string { return "Error retrieving match result"; },
          [](const DatabaseNull&) -> std::string { return "Argument parameters.database can't be null"; },
          [](const ParseExcludePatterns&) -> std::string { return "Error parsing exclude patterns"; },
          [](const ScanDatabaseContents&) -> std::string { return "Error scanning database contents"; },
          [](const ScanChunkConsistency&) -> std::string { return "Error scanning chunk consistency"; },
          [](const VerifyChunkConsistency& e) {
            return fmt::format("Error verifying consistency of chunks for file {}", e.path);
          },
          [](const OverlappingChunk& e) { return fmt::format("Overlapping chunk at offset {}", e.offset); },
          [](const TooManyChunksInDatabase&) -> std::string { return "Too many chunks in database"; },
      },
      value);
}

std::string PatchVerifierError::debug_string() const {
  using namespace verifier_error;
  return std::visit(
      Overloaded{
          [](const EnumerateDatabaseFiles&) -> std::string { return "EnumerateDatabaseFiles"; },
          [](const ListInstallPath&) -> std::string { return "ListInstallPath"; },
          [](const DirectoryScanTaskFailed& e) {
            return fmt::format("DirectoryScanTaskFailed {{ path: {}, message: {} }}", debug_format::quote_path(e.path), quote(e.message));
          },
          [](const RetrieveMatchResult&) -> std::string { return "RetrieveMatchResult"; },
          [](const DatabaseNull&) -> std::string { return "DatabaseNull"; },
          [](const ParseExcludePatterns&) -> std::string { return "ParseExcludePatterns"; },
          [](const ScanDatabaseContents&) -> std::string { return "ScanDatabaseContents"; },
          [](const ScanChunkConsistency&) -> std::string { return "ScanChunkConsistency"; },
          [](const VerifyChunkConsistency& e) {
            return fmt::format("VerifyChunkConsistency {{ path: {} }}", debug_format::quote_path(e.path));
          },
          [](const OverlappingChunk& e) { return fmt::format("OverlappingChunk {{ offset: {} }}", e.offset); },
          [](const TooManyChunksInDatabase&) -> std::string { return "TooManyChunksInDatabase"; },
      },
      value);
}

// ---- Access-denied diagnostics
std::string_view windows_file_access_operation_name(WindowsFileAccessOperation op) {
  switch (op) {
    case WindowsFileAccessOperation::OpenTargetFile: return "OpenTargetFile";
    case WindowsFileAccessOperation::DeleteFile: return "DeleteFile";
    case WindowsFileAccessOperation::DeleteDirectory: return "DeleteDirectory";
    case WindowsFileAccessOperation::RepairDeletePath: return "RepairDeletePath";
  }
  return "OpenTargetFile";
}

std::string_view windows_file_access_operation_snake_case(WindowsFileAccessOperation op) {
  switch (op) {
    case WindowsFileAccessOperation::OpenTargetFile: return "open_target_file";
    case WindowsFileAccessOperation::DeleteFile: return "delete_file";
    case WindowsFileAccessOperation::DeleteDirectory: return "delete_directory";
    case WindowsFileAccessOperation::RepairDeletePath: return "repair_delete_path";
  }
  return "open_target_file";
}

std::string WindowsFileAccessErrorInfo::debug_string() const {
  std::string procs = "[";
  for (std::size_t i = 0; i < locking_processes.size(); ++i) {
    const auto& p = locking_processes[i];
    if (i) procs += ", ";
    procs += fmt::format("WindowsLockingProcessInfo {{ pid: {}, app_name: {}, service_name: {} }}", p.pid,
                         debug_format::optional_text(p.app_name), debug_format::optional_text(p.service_name));
  }
  procs += "]";
  return fmt::format(
      "WindowsFileAccessErrorInfo {{ operation: {}, path: {}, directory: {}, raw_os_error: {}, locking_processes: {} }}",
      windows_file_access_operation_name(operation), debug_format::quote_path(path), debug_format::quote_path(directory), raw_os_error, procs);
}

}  // namespace patcher::patch
