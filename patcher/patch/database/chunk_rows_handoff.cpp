/*
 * Guards one optional batch of rows with a mutex: the first offer before the take is kept, even an
 * empty one, and the take closes it for good.
 */
#include "patcher/patch/database/chunk_rows_handoff.hpp"

#include <utility>

namespace patcher::patch::database {

bool ChunkRowsHandoff::wanted() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

void ChunkRowsHandoff::offer(std::vector<SourceChunkRow> rows) {
  std::lock_guard lock(mutex_);
  if (closed_ || rows_) return;
  rows_ = std::move(rows);
}

std::optional<std::vector<SourceChunkRow>> ChunkRowsHandoff::take() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  return std::exchange(rows_, std::nullopt);
}

}  // namespace patcher::patch::database
