/*
 * Passes records through a ring in which each slot's sequence number says whose turn it is. A
 * producer claims a position by advancing tail_, fills the slot and commits it; a receiver
 * advances head_, copies the record out and frees the slot for the next lap. Only the waker is
 * guarded by a mutex.
 */
#include "duskline/remote_logs/channel.hpp"

namespace duskline::remote_logs {

// Zero capacity becomes one because positions are taken modulo it. Slot i starts with sequence i,
// meaning free for position i.
RemoteLogChannel::RemoteLogChannel(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), slots_(std::make_unique<Slot[]>(capacity_)) {
  for (std::size_t i = 0; i < capacity_; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
}

RemoteLogChannel::~RemoteLogChannel() = default;

RemoteLogChannel::Slot* RemoteLogChannel::claim() {
  if (closed_.load(std::memory_order_acquire)) return nullptr;
  std::uint64_t pos = tail_.load(std::memory_order_relaxed);
  while (true) {
    Slot* slot = &slots_[pos % capacity_];
    // With capacity 4, position 5 maps to slot 1. Its sequence is 2 while position 1's record
    // waits, so the difference is -3 and the ring is full; once taken it is 5, the difference is 0
    // and the slot can be claimed.
    const auto diff = static_cast<std::int64_t>(slot->sequence.load(std::memory_order_acquire) - pos);
    if (diff == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        slot->position = pos;
        return slot;
      }
    } else if (diff < 0) {
      return nullptr;  // full
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

void RemoteLogChannel::commit(Slot* slot) {
  // Once the sequence is stored the slot may be taken and claimed again, so
  // its position is read before.
  const std::uint64_t position = slot->position;
  slot->sequence.store(position + 1, std::memory_order_seq_cst);
  // Everything before this record was already taken: the channel was empty.
  if (head_.load(std::memory_order_seq_cst) == position) wake();
}

bool RemoteLogChannel::offer(RemoteLogRecord record) {
  return offer_filled([&](RemoteLogRecord& slot) { slot = std::move(record); });
}

std::optional<RemoteLogRecord> RemoteLogChannel::try_receive() {
  std::uint64_t pos = head_.load(std::memory_order_relaxed);
  while (true) {
    Slot* slot = &slots_[pos % capacity_];
    const auto diff = static_cast<std::int64_t>(slot->sequence.load(std::memory_order_acquire) - (pos + 1));
    if (diff == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        std::optional<RemoteLogRecord> out(slot->record);  // the slot keeps its storage
        // Stored after the copy, since this lets the claimer of pos + capacity_ overwrite the
        // record.
        slot->sequence.store(pos + capacity_, std::memory_order_release);
        return out;
      }
    } else if (diff < 0) {
      return std::nullopt;  // empty (or the next record is still being written)
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

void RemoteLogChannel::wake() {
  std::function<void()> wake;
  {
    std::lock_guard lock(waker_mutex_);
    // The waker is copied and called outside the lock, so it may call set_waker without deadlock.
    wake = waker_;
  }
  if (wake) wake();
}

void RemoteLogChannel::close() {
  // Set before waking, so the woken side can see the close. Records already queued can still be
  // received.
  closed_.store(true, std::memory_order_release);
  wake();
}

bool RemoteLogChannel::closed_and_empty() const {
  return closed_.load(std::memory_order_acquire) && size() == 0;
}

void RemoteLogChannel::set_waker(std::function<void()> waker) {
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(waker);
}

}  // namespace duskline::remote_logs
