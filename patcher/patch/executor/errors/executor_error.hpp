#pragma once
// PatchExecutorError: the executor's own failures, kept only for their texts.
// A site either reports the text alone (the four argument and version checks,
// as InvalidState or InvalidData) or puts it as context around the error that
// made it fail. Broken plan invariants are not errors: check_index() throws
// ExecutorInvariantBroken, which ends the task that met it.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "patcher/patch/error/patcher_error.hpp"

namespace patcher::patch::executor {

struct PatchExecutorError {
  enum class Kind : std::uint8_t {
    PlanNull,
    DatabaseNull,
    ManifestNull,
    InvalidChunkingVersion,
    ProcessChunk,
    WriteDownloadedChunkToCache,
    NotifyWritePhaseStart,
    CreateFileDirectory,
    DeleteExistingFile,
    SetSymlinkTimestamp,
    GetSymlinkTimestamp,
    AddFileToDatabase,
  };

  Kind kind = Kind::PlanNull;
  std::int64_t chunk_id = 0;  // ProcessChunk, WriteDownloadedChunkToCache
  std::uint8_t version = 0;   // InvalidChunkingVersion

  static PatchExecutorError of(Kind kind) { return {kind, 0, 0}; }
  static PatchExecutorError invalid_chunking_version(std::uint8_t v) { return {Kind::InvalidChunkingVersion, 0, v}; }
  static PatchExecutorError process_chunk(std::int64_t id) { return {Kind::ProcessChunk, id, 0}; }
  static PatchExecutorError write_downloaded_chunk_to_cache(std::int64_t id) {
    return {Kind::WriteDownloadedChunkToCache, id, 0};
  }

  std::string to_string() const;
};

// The error a site reports when nothing underneath failed: InvalidState for
// the three argument checks, InvalidData for the chunking version, and
// InvalidState carrying the text for any other kind.
PatcherError executor_error(const PatchExecutorError& error);
// The text as a context layer around `inner`.
PatcherError executor_error(const PatchExecutorError& error, PatcherError inner);

// A broken plan invariant met while executing (the planner never makes one).
class ExecutorInvariantBroken : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

enum class IndexedList : std::uint8_t { ChunkEntries, ChunkSources };

// Throws ExecutorInvariantBroken "Chunk entry out of range: {} (len={})" or
// "Chunk source index out of range: {} (len={})" when index >= len.
void check_index(IndexedList list, std::uint64_t index, std::uint64_t len);

}  // namespace patcher::patch::executor
