#include "patcher/patch/executor/pipeline/slice_buffer.hpp"

#include <algorithm>
#include <cstdint>

namespace patcher::patch::executor {

std::shared_ptr<SliceBuffer> SliceBufferPool::acquire(std::size_t length) {
  std::unique_ptr<SliceBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if ((*it)->capacity() >= length && (best == free_.end() || (*it)->capacity() < (*best)->capacity())) best = it;
    if (best != free_.end()) {
      buffer = std::move(*best);
      free_.erase(best);
    }
  }
  if (!buffer) {
    buffer = std::make_unique<SliceBuffer>();
    // Slices of one plan differ in length by a few chunks: a buffer made to
    // the exact length of one would not hold the next slightly longer one,
    // which would then fault in a new buffer's pages. The spare room is
    // never touched, so it costs address space only.
    const bool round = length >= kCapacityStep && length <= SIZE_MAX - kCapacityStep;
    buffer->reserve(round ? (length + kCapacityStep - 1) / kCapacityStep * kCapacityStep : length);
  }
  buffer->resize(length);
  std::weak_ptr<SliceBufferPool> home = weak_from_this();
  return std::shared_ptr<SliceBuffer>(buffer.release(), [home](SliceBuffer* b) {
    std::unique_ptr<SliceBuffer> owned(b);
    if (auto pool = home.lock()) pool->give_back(std::move(owned));
  });
}

std::size_t SliceBufferPool::kept() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

void SliceBufferPool::give_back(std::unique_ptr<SliceBuffer> buffer) {
  std::unique_ptr<SliceBuffer> dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  if (keep_ == 0) {
    dropped = std::move(buffer);
    return;
  }
  free_.push_back(std::move(buffer));
  if (free_.size() > keep_) {
    // The smallest goes: large slices are the ones worth keeping.
    auto smallest = std::ranges::min_element(free_, {}, [](const auto& b) { return b->capacity(); });
    dropped = std::move(*smallest);
    free_.erase(smallest);
  }
}

}  // namespace patcher::patch::executor
