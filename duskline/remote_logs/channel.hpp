#pragma once
// RemoteLogChannel: the bounded queue between the capture layer (any logging
// thread) and the upload worker. Offering never waits nor takes a lock; a
// full or closed channel drops the record. Shared by the layer and the worker
// (shared_ptr).
//
// The queue is a ring of record slots that keep their storage: the capture
// layer fills a slot in place (no allocation once the slots have grown) and
// the worker takes a copy out on its own thread.
//
// The worker learns of new records through an optional waker, called when a
// record lands in an empty channel and when the channel closes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "duskline/remote_logs/record.hpp"

namespace duskline::remote_logs {

class RemoteLogChannel {
 public:
  static constexpr std::size_t kCapacity = 2048;

  explicit RemoteLogChannel(std::size_t capacity = kCapacity);
  ~RemoteLogChannel();
  RemoteLogChannel(const RemoteLogChannel&) = delete;
  RemoteLogChannel& operator=(const RemoteLogChannel&) = delete;

  bool offer(RemoteLogRecord record);
  // Offers a record written in place by `fill(RemoteLogRecord&)`; the slot
  // still holds an earlier record's contents, which `fill` overwrites.
  template <class Fill>
  bool offer_filled(Fill&& fill) {
    Slot* slot = claim();
    if (slot == nullptr) return false;
    fill(slot->record);
    commit(slot);
    return true;
  }
  std::optional<RemoteLogRecord> try_receive();
  // Read without a lock; may be slightly stale.
  std::size_t free_slots() const { return capacity_ - size(); }
  // Records offered and not yet taken (one being written counts).
  std::size_t size() const {
    const auto head = head_.load(std::memory_order_relaxed);
    const auto tail = tail_.load(std::memory_order_relaxed);
    return tail > head ? static_cast<std::size_t>(tail - head) : 0;
  }
  std::size_t capacity() const { return capacity_; }

  // The sending side is gone: no more records are accepted.
  void close();
  bool closed_and_empty() const;

  void set_waker(std::function<void()> waker);

 private:
  struct Slot {
    std::atomic<std::uint64_t> sequence{0};  // pos: free; pos + 1: filled; pos + capacity: taken
    std::uint64_t position = 0;              // set by the claimer
    RemoteLogRecord record;
  };
  Slot* claim();
  void commit(Slot* slot);
  void wake();

  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::atomic<std::uint64_t> head_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex waker_mutex_;
  std::function<void()> waker_;
};

}  // namespace duskline::remote_logs
