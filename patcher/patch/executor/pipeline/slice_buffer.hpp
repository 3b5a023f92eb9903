#pragma once
// SliceBuffer: the bytes of one slice, assembled in place by the chunk
// readers. Its elements are left uninitialised when it grows: every byte is
// written by a reader before anything reads it, so zero-filling megabytes
// per slice would only cost time.
//
// SliceBufferPool: the buffers of finished slices, kept for the next ones of
// the same execution, so that a slice does not fault in fresh pages. A
// buffer handed out returns to the pool when its last holder (the slice, its
// hash jobs) drops it; the pool keeps at most `keep` of them and frees the
// rest. Thread-safe; buffers may outlive the pool (they are then freed).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "patcher-download/io/bytes.hpp"

namespace patcher::patch::executor {

using SliceBuffer = patcher_download::ByteVector;

class SliceBufferPool : public std::enable_shared_from_this<SliceBufferPool> {
 public:
  explicit SliceBufferPool(std::size_t keep) : keep_(keep) {}
  SliceBufferPool(const SliceBufferPool&) = delete;
  SliceBufferPool& operator=(const SliceBufferPool&) = delete;

  // A buffer of `length` bytes (contents unspecified): the smallest kept one
  // that holds it, else a new one.
  std::shared_ptr<SliceBuffer> acquire(std::size_t length);

  std::size_t kept() const;

  // New buffers of at least this length get their capacity rounded up to a
  // multiple of it.
  static constexpr std::size_t kCapacityStep = std::size_t{1} << 20;

 private:
  void give_back(std::unique_ptr<SliceBuffer> buffer);

  const std::size_t keep_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<SliceBuffer>> free_;
};

}  // namespace patcher::patch::executor
