#pragma once
// The patcher components' own error enumerations, with their fixed display
// texts. Each travels inside PatcherError (patcher_error.hpp), which shows
// them transparently. A variant is a small struct; the enumeration is a
// std::variant of them in declaration order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "patcher/patch/error/box.hpp"
#include "runtime/io_error.hpp"

namespace patcher::patch {

class PatcherError;
using runtime::IoError;

// An SQLite failure: the (extended) result code and the library's message.
struct SqliteError {
  int code = 0;
  std::string message;
  std::string to_string() const { return message; }
  std::string debug_string() const;
};

// A failure of the HTTP client library.
struct HttpClientError {
  std::string message;
  std::string to_string() const { return message; }
  std::string debug_string() const;
};

// ---- PatchDatabaseError -------------------------------------------------
namespace db_error {
struct EmptyFilename {};
struct RelativePath {};
struct InvalidApplicationId { std::uint32_t id; };
struct OpenFailed { SqliteError source; };
struct FileNotFound {};
struct PragmaFailed { std::string pragma; SqliteError source; };
struct PragmaReadFailed { std::string pragma; SqliteError source; };
struct CreateTablesFailed { SqliteError source; };
struct UncleanShutdown { std::uint64_t size; std::uint64_t timestamp; };
struct ReadFileFailed { SqliteError source; };
struct ReadChunkFailed { SqliteError source; };
struct QueryCancelled {};
struct ConfigureQueryCancellationFailed { SqliteError source; };
struct WriteFileFailed { SqliteError source; };
struct WriteChunkFailed { std::int64_t chunk_id; std::int64_t path_id; SqliteError source; };
struct PurgeReadonly {};
struct PurgeUnowned {};
struct DeleteFileFailed { IoError source; };
struct ConfigureFailed { SqliteError source; };
}  // namespace db_error

struct PatchDatabaseError {
  using Value = std::variant<db_error::EmptyFilename, db_error::RelativePath, db_error::InvalidApplicationId,
                             db_error::OpenFailed, db_error::FileNotFound, db_error::PragmaFailed,
                             db_error::PragmaReadFailed, db_error::CreateTablesFailed, db_error::UncleanShutdown,
                             db_error::ReadFileFailed, db_error::ReadChunkFailed, db_error::QueryCancelled,
                             db_error::ConfigureQueryCancellationFailed, db_error::WriteFileFailed,
                             db_error::WriteChunkFailed, db_error::PurgeReadonly, db_error::PurgeUnowned,
                             db_error::DeleteFileFailed, db_error::ConfigureFailed>;
  Value value;

  std::string to_string() const;
  std::string debug_string() const;
  // The display text of the inner SQLite or I/O error, if the variant has one.
  std::optional<std::string> cause() const;
};

// ---- PatchChunkCacheError -----------------------------------------------
namespace cache_error {
struct CreateCacheDirectory { std::filesystem::path path; IoError source; };
struct CreateCacheFile { std::filesystem::path path; IoError source; };
struct StorageRead { std::uint64_t offset; std::uint64_t len; IoError source; };
struct StorageWrite { std::uint64_t offset; std::uint64_t len; IoError source; };
struct StorageFlush { IoError source; };
struct TaskCancelled { std::string context; };
struct EntryMissing { std::uint64_t chunk_id; };
struct EntryTooLarge { std::uint64_t requested; std::uint64_t max; };
struct CacheFull { std::uint64_t requested; std::uint64_t available; };
}  // namespace cache_error

struct PatchChunkCacheError {
  using Value = std::variant<cache_error::CreateCacheDirectory, cache_error::CreateCacheFile, cache_error::StorageRead,
                             cache_error::StorageWrite, cache_error::StorageFlush, cache_error::TaskCancelled,
                             cache_error::EntryMissing, cache_error::EntryTooLarge, cache_error::CacheFull>;
  Value value;

  std::string to_string() const;
  std::string debug_string() const;
  std::optional<std::string> cause() const;
};

// ---- PatchDownloadError (the download engine's transport failures) -------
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

// ---- PatchUpdaterError --------------------------------------------------
enum class VerifyFailureKind : std::uint8_t {
  GenericIo = 0,
  FilesystemState = 1,
  PermissionDenied = 2,
  MissingPath = 3,
  RepairRequired = 4,
  ResourceBusy = 5,
};
std::string_view verify_failure_kind_name(VerifyFailureKind kind);
// GenericIo, MissingPath and RepairRequired may be cured by a full repair.
bool is_repairable(VerifyFailureKind kind);

namespace updater_error {
struct DatabaseNull {};
struct ManifestNull {};
struct VerifyFailed { VerifyFailureKind kind; std::string message; };
struct UpdateFailed { VerifyFailureKind kind; std::string message; };
}  // namespace updater_error

struct PatchUpdaterError {
  using Value = std::variant<updater_error::DatabaseNull, updater_error::ManifestNull, updater_error::VerifyFailed,
                             updater_error::UpdateFailed>;
  Value value;

  std::string to_string() const;
  std::string debug_string() const;
};

// ---- PatchRepairerError -------------------------------------------------
namespace repairer_error {
struct DatabaseNull {};
struct ManifestNull {};
struct PurgeFailed { Box<PatcherError> source; };
struct RebuildFailed { Box<PatcherError> source; };
struct RechunkFiles {};
struct DeleteFiles {};
struct CommitTransaction {};
}  // namespace repairer_error

struct PatchRepairerError {
  using Value = std::variant<repairer_error::DatabaseNull, repairer_error::ManifestNull, repairer_error::PurgeFailed,
                             repairer_error::RebuildFailed, repairer_error::RechunkFiles, repairer_error::DeleteFiles,
                             repairer_error::CommitTransaction>;
  Value value;

  std::string to_string() const;
  std::string debug_string() const;
  // The inner PatcherError of PurgeFailed and RebuildFailed.
  const PatcherError* source() const;
};

// ---- PatchVerifierError -------------------------------------------------
namespace verifier_error {
struct EnumerateDatabaseFiles {};
struct ListInstallPath {};
struct DirectoryScanTaskFailed { std::string path; std::string message; };
struct RetrieveMatchResult {};
struct DatabaseNull {};
struct ParseExcludePatterns {};
struct ScanDatabaseContents {};
struct ScanChunkConsistency {};
struct VerifyChunkConsistency { std::string path; };
struct OverlappingChunk { std::uint64_t offset; };
struct TooManyChunksInDatabase {};
}  // namespace verifier_error

struct PatchVerifierError {
  using Value = std::variant<verifier_error::EnumerateDatabaseFiles, verifier_error::ListInstallPath,
                             verifier_error::DirectoryScanTaskFailed, verifier_error::RetrieveMatchResult,
                             verifier_error::DatabaseNull, verifier_error::ParseExcludePatterns,
                             verifier_error::ScanDatabaseContents, verifier_error::ScanChunkConsistency,
                             verifier_error::VerifyChunkConsistency, verifier_error::OverlappingChunk,
                             verifier_error::TooManyChunksInDatabase>;
  Value value;

  std::string to_string() const;
  std::string debug_string() const;
};

// ---- Access-denied diagnostics ------------------------------------------
enum class WindowsFileAccessOperation : std::uint8_t { OpenTargetFile, DeleteFile, DeleteDirectory, RepairDeletePath };
std::string_view windows_file_access_operation_name(WindowsFileAccessOperation op);       // "OpenTargetFile"
std::string_view windows_file_access_operation_snake_case(WindowsFileAccessOperation op);  // "open_target_file"

struct WindowsLockingProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::string> app_name;
  std::optional<std::string> service_name;
};

struct WindowsFileAccessErrorInfo {
  WindowsFileAccessOperation operation = WindowsFileAccessOperation::OpenTargetFile;
  std::filesystem::path path;
  std::filesystem::path directory;
  std::int32_t raw_os_error = 0;
  std::vector<WindowsLockingProcessInfo> locking_processes;

  std::string debug_string() const;
};

}  // namespace patcher::patch
