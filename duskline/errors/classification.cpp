/*
 * Maps failures to client-facing codes through nested tables. error_code_for walks an AgentError's
 * links and sends a patcher link to patcher_error_code, which passes some alternatives on to the
 * cache, database, updater and repairer tables. Wherever one of these holds an input/output
 * failure it ends in io_error_code, so a full disk gets the same code whichever layer met it. The
 * functions keep no state; a wrapped patcher error is resolved by recursion into its source.
 */
#include "duskline/errors/classification.hpp"

#include <cerrno>
#include <string_view>

#include "runtime/overloaded.hpp"

namespace duskline::errors {

namespace pp = patcher::patch;
using pp::PatcherError;

// Compiled on every system, like the errno table, so either can be called directly whatever the
// platform.
ErrorCode windows_os_error_code(std::int32_t code) {
  switch (code) {
    case 5: case 13: case 19: return ErrorCode::PermissionDenied;
    case 32: case 33: return ErrorCode::FileLocked;
    case 28: case 39: case 112: case 1816: return ErrorCode::DiskFull;
    default: return ErrorCode::IoError;
  }
}

ErrorCode errno_error_code(std::int32_t code) {
  switch (code) {
    case EACCES: case EPERM: case EROFS: return ErrorCode::PermissionDenied;
    case EBUSY: case ETXTBSY: return ErrorCode::FileLocked;
    case ENOSPC: case EDQUOT: return ErrorCode::DiskFull;
    default: return ErrorCode::IoError;
  }
}

// The two tables must not be mixed, as equal numbers differ in meaning: 5 is permission_denied in
// the Windows table, while on Linux it is EIO and falls to io_error.
ErrorCode raw_os_error_code(std::int32_t code) {
#ifdef _WIN32
  return windows_os_error_code(code);
#else
  return errno_error_code(code);
#endif
}

ErrorCode io_error_code(const runtime::IoError& error) {
  // Zero means that no system code was recorded, and only then does the kind count. An error of
  // kind PermissionDenied with a nonzero code outside the table is therefore io_error.
  if (error.raw_os_error != 0) return raw_os_error_code(error.raw_os_error);
  return error.kind == runtime::IoErrorKind::PermissionDenied ? ErrorCode::PermissionDenied : ErrorCode::IoError;
}

namespace {

// Storage failures take the code of their source, so a write that fails with ENOSPC on a POSIX
// system is disk_full, while the cache's own CacheFull and EntryTooLarge are cache_full.
ErrorCode chunk_cache_code(const pp::PatchChunkCacheError& e) {
  namespace ce = pp::cache_error;
  return std::visit(runtime::Overloaded{
                        [](const ce::CreateCacheDirectory& v) { return io_error_code(v.source); },
                        [](const ce::CreateCacheFile& v) { return io_error_code(v.source); },
                        [](const ce::StorageRead& v) { return io_error_code(v.source); },
                        [](const ce::StorageWrite& v) { return io_error_code(v.source); },
                        [](const ce::StorageFlush& v) { return io_error_code(v.source); },
                        [](const ce::TaskCancelled&) { return ErrorCode::Cancelled; },
                        [](const ce::EntryMissing&) { return ErrorCode::VerificationFailed; },
                        [](const ce::EntryTooLarge&) { return ErrorCode::CacheFull; },
                        [](const ce::CacheFull&) { return ErrorCode::CacheFull; },
                    },
                    e.value);
}

// The generic lambda at the end takes each alternative not named before it, so a new database
// error compiles without a change here and becomes database_error. The cache and updater tables
// have no such fallback and stop compiling until a new alternative is given a code.
ErrorCode database_code(const pp::PatchDatabaseError& e) {
  namespace de = pp::db_error;
  return std::visit(runtime::Overloaded{
                        [](const de::EmptyFilename&) { return ErrorCode::PathInvalid; },
                        [](const de::RelativePath&) { return ErrorCode::PathInvalid; },
                        [](const de::InvalidApplicationId&) { return ErrorCode::DatabaseCorrupted; },
                        [](const de::UncleanShutdown&) { return ErrorCode::DatabaseCorrupted; },
                        [](const de::PurgeReadonly&) { return ErrorCode::DatabaseLocked; },
                        [](const de::PurgeUnowned&) { return ErrorCode::DatabaseLocked; },
                        [](const de::DeleteFileFailed& v) { return io_error_code(v.source); },
                        [](const auto&) { return ErrorCode::DatabaseError; },
                    },
                    e.value);
}

ErrorCode updater_code(const pp::PatchUpdaterError& e) {
  namespace ue = pp::updater_error;
  return std::visit(runtime::Overloaded{
                        [](const ue::DatabaseNull&) { return ErrorCode::InternalError; },
                        [](const ue::ManifestNull&) { return ErrorCode::InternalError; },
                        [](const ue::VerifyFailed&) { return ErrorCode::VerificationFailed; },
                        [](const ue::UpdateFailed& v) {
                          using K = pp::VerifyFailureKind;
                          switch (v.kind) {
                            case K::GenericIo: case K::FilesystemState: return ErrorCode::IoError;
                            case K::PermissionDenied: return ErrorCode::PermissionDenied;
                            case K::MissingPath: case K::RepairRequired: return ErrorCode::VerificationFailed;
                            case K::ResourceBusy: return ErrorCode::FileLocked;
                          }
                          // Reached only by a kind outside the cases above; the switch has no
                          // default, which lets compilers warn when an enumerator is added.
                          return ErrorCode::IoError;
                        },
                    },
                    e.value);
}

// Purge and rebuild failures are classified by their cause, calling back into patcher_error_code:
// a rebuild stopped by a file in use is file_locked, not repair_failed. The source pointers are
// dereferenced unchecked and must be set.
ErrorCode repairer_code(const pp::PatchRepairerError& e) {
  namespace re = pp::repairer_error;
  return std::visit(runtime::Overloaded{
                        [](const re::PurgeFailed& v) { return patcher_error_code(*v.source); },
                        [](const re::RebuildFailed& v) { return patcher_error_code(*v.source); },
                        [](const auto&) { return ErrorCode::RepairFailed; },
                    },
                    e.value);
}

}  // namespace

ErrorCode patcher_error_code(const PatcherError& error) {
  using P = PatcherError;
  return std::visit(
      runtime::Overloaded{
          [](const P::Io& e) { return io_error_code(e.error); },
          [](const P::WindowsFileAccess& e) {
            // Known lock holders outweigh the raw code: code 5 with a process in the list gives
            // file_locked, and with an empty list on Windows permission_denied.
            if (!e.info.locking_processes.empty()) return ErrorCode::FileLocked;
            return raw_os_error_code(e.info.raw_os_error);
          },
          [](const P::Http&) { return ErrorCode::DownloadFailed; },
          [](const P::Download&) { return ErrorCode::DownloadFailed; },
          [](const P::Sqlite&) { return ErrorCode::DatabaseError; },
          [](const P::ChunkCache& e) { return chunk_cache_code(e.error); },
          [](const P::PatchDatabase& e) { return database_code(e.error); },
          [](const P::PatchUpdater& e) { return updater_code(e.error); },
          [](const P::PatchRepairer& e) { return repairer_code(e.error); },
          [](const P::PatchVerifier&) { return ErrorCode::VerificationFailed; },
          [](const P::Manifest&) { return ErrorCode::ManifestInvalid; },
          [](const P::InvalidData&) { return ErrorCode::VerificationFailed; },
          [](const P::ChunkVerification&) { return ErrorCode::VerificationFailed; },
          [](const P::Decompression&) { return ErrorCode::DecompressionFailed; },
          [](const P::Cancelled&) { return ErrorCode::Cancelled; },
          [](const P::InvalidState& e) {
            // The choice rests on the message text: rewording it without "chunking version" turns
            // unsupported_version into internal_error.
            return e.message.find("chunking version") != std::string::npos ? ErrorCode::UnsupportedVersion
                                                                           : ErrorCode::InternalError;
          },
          [](const P::PathConflict&) { return ErrorCode::PathConflict; },
          [](const P::Path&) { return ErrorCode::PathInvalid; },
          [](const P::Sql& e) {
            // Only the Sql alternative has its code examined; a Sqlite one is database_error
            // whatever it holds.
            return e.code == 5 || e.code == 6 ? ErrorCode::DatabaseLocked : ErrorCode::DatabaseError;
          },
          [](const P::WithContext& e) { return patcher_error_code(*e.source); },
      },
      error.value());
}

ErrorCode error_code_for(const AgentError& error) {
  // Index 0 is the outermost link. For a message over a CodedError over an IoError, the message
  // gives nothing, the CodedError's code is returned and the IoError is never looked at, so
  // wrapping in a typed link changes the code while adding a context sentence does not.
  for (std::size_t i = 0; i < error.size(); ++i) {
    const auto code = std::visit(runtime::Overloaded{
                                     [](const MessageLink&) -> std::optional<ErrorCode> { return std::nullopt; },
                                     [](const CodedError& c) -> std::optional<ErrorCode> { return c.code; },
                                     [](const GameLaunchError&) -> std::optional<ErrorCode> {
                                       return ErrorCode::VerificationFailed;
                                     },
                                     [](const PatcherError& p) -> std::optional<ErrorCode> {
                                       return patcher_error_code(p);
                                     },
                                     [](const runtime::IoError& io) -> std::optional<ErrorCode> {
                                       return io_error_code(io);
                                     },
                                     [](const HttpError&) -> std::optional<ErrorCode> {
                                       return ErrorCode::RegistryUnavailable;
                                     },
                                     [](const JsonError&) -> std::optional<ErrorCode> {
                                       return ErrorCode::MetadataCorrupted;
                                     },
                                     [](const DownloadError&) -> std::optional<ErrorCode> {
                                       return ErrorCode::DownloadFailed;
                                     },
                                 },
                                 error.link(i));
    if (code) return *code;
  }
  // Reached when the chain holds plain messages alone, since every other link type yields a code.
  return ErrorCode::InternalError;
}

// Searches the whole chain, not just the deciding link: for an HttpError over a JsonError this is
// true although error_code_for returns registry_unavailable.
bool chain_has_json_error(const AgentError& error) { return error.find<JsonError>() != nullptr; }

}  // namespace duskline::errors
