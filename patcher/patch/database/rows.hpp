#pragma once
// The rows of the files and chunks tables as this layer hands them out, and
// their strict decoders: integers must be SQLite integers and texts valid
// UTF-8 text; anything else fails the whole read.

#include <cstdint>
#include <string>

#include "patcher/patch/database/sqlite_connection.hpp"

namespace patcher::patch::database {

struct FileRow {
  std::int64_t path_id = 0;
  std::string path;
  std::int64_t size = 0;
  std::int64_t timestamp = 0;    // Windows file time (100 ns ticks since 1601)
  std::int64_t permissions = 0;  // bit 0 executable, bit 1 read-only
  std::string symlink;           // empty for every file that is not a link
  std::int64_t chunking_version = 0;
  std::int64_t min_chunk_size = 0;
  std::int64_t chunk_size = 0;
  std::int64_t max_chunk_size = 0;
  std::int64_t type = 0;
  bool operator==(const FileRow&) const = default;
};

struct ChunkRow {
  std::int64_t path_id = 0;
  std::int64_t offset = 0;
  std::int64_t id = 0;
  std::int64_t size = 0;
  bool operator==(const ChunkRow&) const = default;
};

struct SourceChunkRow {
  std::int64_t path_id = 0;
  std::int64_t offset = 0;
  std::int64_t id = 0;
  bool operator==(const SourceChunkRow&) const = default;
};

SqliteResult<FileRow> decode_file_row(const Statement& row);
SqliteResult<ChunkRow> decode_chunk_row(const Statement& row);
SqliteResult<SourceChunkRow> decode_source_chunk_row(const Statement& row);

}  // namespace patcher::patch::database
