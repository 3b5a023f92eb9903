#pragma once
// A file row that a slice records in the same database write as its chunk
// rows, ahead of them: one commit for both where the file's steps allow it.

#include <functional>
#include <optional>

#include "patcher/patch/database/patch_database.hpp"

namespace patcher::patch::executor {

struct SliceRowRecord {
  // In: makes the row to write of the one the database holds (a row of
  // empty texts and zeros when there is none).
  std::move_only_function<void(database::FileRow&)> prepare;
  // In, optional: runs on the database's thread once the slice's write is
  // committed (see PatchDatabase::UpdateFileAndReplaceChunks).
  database::AfterRowWritten then;
  // Out: the row written, once the slice's write succeeded.
  std::optional<database::FileRow> written;
  // Out, on failure: the row's write failed (not its chunk rows), and
  // whether in looking the row up.
  bool row_failed = false;
  bool lookup_failed = false;
  // Out: the write that `then` asked for failed; the slice's own write is
  // committed, so the slice itself succeeded.
  std::optional<PatcherError> then_failed;
};

}  // namespace patcher::patch::executor
