#pragma once
// The verifier's errors (PatchVerifierError), with their fixed display
// texts; carried by PatcherError::PatchVerifier. Compiled into the error
// library (orv_patcher_error) with the other component errors, so the patch
// database's consistency verdicts can raise them too.

#include <cstdint>
#include <string>
#include <variant>

namespace patcher::patch {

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

}  // namespace patcher::patch
