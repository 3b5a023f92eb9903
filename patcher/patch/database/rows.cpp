/*
 * Turns the row a statement stands on into a FileRow, ChunkRow or SourceChunkRow. Each decoder
 * runs one Reader across the columns from 0, and finish gives back either the filled value or the
 * first error, so a half-read row is not returned. Columns are matched by position, so the reads
 * must keep the order of the SELECT's columns.
 */
#include "patcher/patch/database/rows.hpp"

namespace patcher::patch::database {

namespace {

// Reads columns in order into the given fields; the first failure wins.
struct Reader {
  const Statement& row;
  int column = 0;
  std::optional<SqliteError> error;

  void integer(std::int64_t& out) {
    if (error) return;
    auto v = row.column_int64(column++);
    // On failure the field keeps its default; the stored error turns every later read into a
    // no-op, so decoders need no check between reads.
    if (v) out = *v; else error = std::move(v.error());
  }
  void text(std::string& out) {
    if (error) return;
    auto v = row.column_text(column++);
    if (v) out = std::move(*v); else error = std::move(v.error());
  }
};

template <class T>
SqliteResult<T> finish(Reader& r, T value) {
  if (r.error) return std::unexpected(std::move(*r.error));
  return value;
}

}  // namespace

SqliteResult<FileRow> decode_file_row(const Statement& row) {
  Reader r{row, 0, std::nullopt};
  FileRow f;
  r.integer(f.path_id);
  r.text(f.path);
  r.integer(f.size);
  r.integer(f.timestamp);
  r.integer(f.permissions);
  r.text(f.symlink);
  r.integer(f.chunking_version);
  r.integer(f.min_chunk_size);
  r.integer(f.chunk_size);
  r.integer(f.max_chunk_size);
  r.integer(f.type);
  return finish(r, std::move(f));
}

SqliteResult<ChunkRow> decode_chunk_row(const Statement& row) {
  Reader r{row, 0, std::nullopt};
  ChunkRow c;
  r.integer(c.path_id);
  r.integer(c.offset);
  r.integer(c.id);
  r.integer(c.size);
  return finish(r, c);
}

SqliteResult<SourceChunkRow> decode_source_chunk_row(const Statement& row) {
  Reader r{row, 0, std::nullopt};
  SourceChunkRow c;
  r.integer(c.path_id);
  r.integer(c.offset);
  r.integer(c.id);
  return finish(r, c);
}

}  // namespace patcher::patch::database
