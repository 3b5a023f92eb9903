#pragma once
// ChunkRowsHandoff: the planner's chunk rows (path id, offset, id, in key
// order) taken along by a chunk consistency scan, which steps through every
// chunk row anyway, for a read of those rows queued behind it on the same
// database: one pass over the chunks table instead of two.
//
// Either side may come first. The scan offers the rows only when it read
// all of them (its fast path proved the table healthy); a read that finds
// nothing offered closes the handoff and reads the rows itself, and a scan
// that comes after it collects nothing.

#include <mutex>
#include <optional>
#include <vector>

#include "patcher/patch/database/rows.hpp"

namespace patcher::patch::database {

class ChunkRowsHandoff {
 public:
  // False once the read has come: collecting would be wasted.
  bool wanted() const;
  // The scan's rows, every one of the table; dropped when no longer wanted.
  void offer(std::vector<SourceChunkRow> rows);
  // The rows offered, or none: the read then reads them itself. Once.
  std::optional<std::vector<SourceChunkRow>> take();

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;                              // guarded by mutex_
  std::optional<std::vector<SourceChunkRow>> rows_;  // guarded by mutex_
};

}  // namespace patcher::patch::database
