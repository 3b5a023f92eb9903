#pragma once
// RemoteLogBuffer: the worker's queue of records waiting for upload, at most
// 4096, oldest first, with a count per level. When full, the oldest record of
// the lowest level present gives way to a new record of that level or
// higher; a new record below that level is dropped. Owned by the worker alone.

#include <array>
#include <cstddef>
#include <deque>
#include <span>

#include "duskline/remote_logs/record.hpp"

namespace duskline::remote_logs {

class RemoteLogBuffer {
 public:
  static constexpr std::size_t kMaxRecords = 4096;

  explicit RemoteLogBuffer(std::size_t max_records = kMaxRecords) : max_records_(max_records) {}
  RemoteLogBuffer(const RemoteLogBuffer&) = delete;
  RemoteLogBuffer& operator=(const RemoteLogBuffer&) = delete;

  const std::deque<RemoteLogRecord>& records() const { return records_; }
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  std::size_t count(runtime::log::Level level) const { return level_counts_[static_cast<std::size_t>(level)]; }

  // Removes the oldest `n` records.
  void remove_front(std::size_t n);
  void clear();

 private:
  friend void push_record(RemoteLogBuffer& buffer, RemoteLogRecord record);
  std::size_t max_records_;
  std::deque<RemoteLogRecord> records_;
  std::array<std::size_t, 5> level_counts_{};
};

// Adds one record, applying the eviction rule above.
void push_record(RemoteLogBuffer& buffer, RemoteLogRecord record);

}  // namespace duskline::remote_logs
