/*
 * Turns the executor's failure kinds into texts and wraps those into the patcher's error type,
 * either as an error of its own or as context around the cause. Broken plan invariants take a
 * separate route and are thrown.
 */
#include "patcher/patch/executor/errors/executor_error.hpp"

#include <fmt/format.h>

namespace patcher::patch::executor {

std::string PatchExecutorError::to_string() const {
  // The switch has no default, so compilers that warn about unhandled enumerators can point out a
  // new kind without a text. The return after it covers values outside the enum.
  switch (kind) {
    case Kind::PlanNull: return "Argument plan can't be null";
    case Kind::DatabaseNull: return "Argument database can't be null";
    case Kind::ManifestNull: return "Argument manifest can't be null";
    case Kind::InvalidChunkingVersion: return fmt::format("Invalid chunking version {}", version);
    // The cast prints the id's bit pattern, so a negative id has no minus sign: -1 becomes
    // FFFFFFFFFFFFFFFF.
    case Kind::ProcessChunk: return fmt::format("Error processing chunk {:016X}", std::uint64_t(chunk_id));
    case Kind::WriteDownloadedChunkToCache:
      return fmt::format("Error writing downloaded chunk {:016X} to the cache", std::uint64_t(chunk_id));
    case Kind::NotifyWritePhaseStart: return "Error notifying start of write phase";
    case Kind::CreateFileDirectory: return "Error creating file directory";
    case Kind::DeleteExistingFile: return "Error deleting existing file";
    case Kind::SetSymlinkTimestamp: return "Error setting symlink timestamp";
    case Kind::GetSymlinkTimestamp: return "Error getting symlink timestamp";
    case Kind::AddFileToDatabase: return "Error adding file in database";
  }
  return "Unknown executor error";
}

PatcherError executor_error(const PatchExecutorError& error) {
  if (error.kind == PatchExecutorError::Kind::InvalidChunkingVersion) {
    return PatcherError::invalid_data(error.to_string());
  }
  return PatcherError::invalid_state(error.to_string());
}

PatcherError executor_error(const PatchExecutorError& error, PatcherError inner) {
  return PatcherError::with_context(error.to_string(), std::move(inner));
}

void check_index(IndexedList list, std::uint64_t index, std::uint64_t len) {
  // With len 3, indexes 0 to 2 pass and 3 throws; with len 0 every index throws.
  if (index < len) return;
  const char* what = list == IndexedList::ChunkEntries ? "Chunk entry out of range" : "Chunk source index out of range";
  throw ExecutorInvariantBroken(fmt::format("{}: {} (len={})", what, index, len));
}

}  // namespace patcher::patch::executor
