/*
 * Renders database errors as text in two forms. to_string gives a short sentence that leaves out
 * the nested source error, while debug_string gives the alternative's name with its fields and the
 * debug text of its source. cause passes the variant to cause_text. Both visitors handle the
 * alternatives by type with no generic fallback, so a new alternative needs a branch in each
 * before the code compiles.
 */
#include "patcher/patch/database/database_error.hpp"

#include <fmt/format.h>

#include "patcher/patch/error/cause_text.hpp"
#include "patcher/patch/error/debug_format.hpp"
#include "runtime/overloaded.hpp"

namespace patcher::patch {

using debug_format::quote;
using runtime::Overloaded;

namespace {
// The cast to unsigned prints negative ids as their two's complement bits instead of with a minus
// sign: 255 becomes 00000000000000FF and -1 becomes FFFFFFFFFFFFFFFF.
std::string hex16(std::int64_t v) { return fmt::format("{:016X}", static_cast<std::uint64_t>(v)); }
}  // namespace

// Doubled braces are fmt's escape for literal ones, so the text reads SqliteFailure { code: ...,
// message: ... }. The message goes through quote, the code is printed as a plain number.
std::string SqliteError::debug_string() const {
  return fmt::format("SqliteFailure {{ code: {}, message: {} }}", code, quote(message));
}

std::string PatchDatabaseError::to_string() const {
  using namespace db_error;
  // std::visit needs the same return type from each branch. Branches that return a bare literal
  // therefore declare std::string, as they would otherwise deduce const char*; those using
  // fmt::format already return a string.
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
            // Ids appear as 16 hex digits here but in decimal in debug_string, so chunk 255 reads
            // 00000000000000FF in one and 255 in the other. Keep this in mind when matching the
            // two texts.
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
  // A lone payload is shown in parentheses and named fields in braces: an id of 7 gives
  // InvalidApplicationId(7), while size 512 and timestamp 9 give UncleanShutdown { size: 512,
  // timestamp: 9 }. Alternatives without data print just their name.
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

std::optional<std::string> PatchDatabaseError::cause() const { return cause_text(value); }

}  // namespace patcher::patch
