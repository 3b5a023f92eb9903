/*
 * Keeps the record queue and its per-level counts in step: each insertion, eviction and removal
 * changes both. The counts let push_record find the lowest level present without scanning the
 * records.
 */
#include "duskline/remote_logs/buffer.hpp"

#include <algorithm>

namespace duskline::remote_logs {

void push_record(RemoteLogBuffer& b, RemoteLogRecord record) {
  const auto level_index = static_cast<std::size_t>(record.level);
  if (b.records_.size() >= b.max_records_) {
    std::size_t lowest = 0;
    while (lowest < b.level_counts_.size() && b.level_counts_[lowest] == 0) ++lowest;
    // With a limit of 0 no level has a count, so the new record is dropped.
    if (lowest >= b.level_counts_.size() || level_index < lowest) return;
    // A match is certain because the level's count is above zero; searching from the front finds
    // its oldest record.
    const auto victim = std::ranges::find_if(
        b.records_, [&](const RemoteLogRecord& r) { return static_cast<std::size_t>(r.level) == lowest; });
    b.records_.erase(victim);
    --b.level_counts_[lowest];
  }
  b.records_.push_back(std::move(record));
  ++b.level_counts_[level_index];
}

void RemoteLogBuffer::remove_front(std::size_t n) {
  n = std::min(n, records_.size());
  for (std::size_t i = 0; i < n; ++i) {
    --level_counts_[static_cast<std::size_t>(records_.front().level)];
    records_.pop_front();
  }
}

void RemoteLogBuffer::clear() {
  records_.clear();
  level_counts_ = {};
}

}  // namespace duskline::remote_logs
