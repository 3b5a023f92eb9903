/*
 * Turns the variant held by PatchVerifierError into text in two forms. Both methods visit the same
 * value with one lambda per alternative: one yields a sentence for display, the other the
 * alternative's name with its fields. Neither changes the error, and both build a new string on
 * each call.
 */
#include "patcher/patch/verifier/verifier_error.hpp"

#include <fmt/format.h>

#include "patcher/patch/error/debug_format.hpp"
#include "runtime/overloaded.hpp"

namespace patcher::patch {

using debug_format::quote;
using runtime::Overloaded;

// Paths and messages go in as they are here, without the quoting that debug_string applies.
std::string PatchVerifierError::to_string() const {
  using namespace verifier_error;
  // std::visit needs a lambda for each alternative and one common return type. A new alternative
  // in Value without a lambda here fails to compile, and the lambdas returning literals spell out
  // std::string because they would otherwise deduce const char*.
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

// Alternatives without fields give just their name; those with fields add them in braces, so an
// offset of 6 gives "OverlappingChunk { offset: 6 }".
std::string PatchVerifierError::debug_string() const {
  using namespace verifier_error;
  return std::visit(
      Overloaded{
          [](const EnumerateDatabaseFiles&) -> std::string { return "EnumerateDatabaseFiles"; },
          [](const ListInstallPath&) -> std::string { return "ListInstallPath"; },
          [](const DirectoryScanTaskFailed& e) {
            // The doubled braces are fmt's escape for literal ones; single braces would be read as
            // a replacement field.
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

}  // namespace patcher::patch
