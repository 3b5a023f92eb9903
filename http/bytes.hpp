#pragma once
// The blocks a response body arrives in: shared, immutable once handed out,
// so the layers above pass them on without copying their bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace http_client {

// An allocator whose value-initialisation (resize, the size constructor) is
// default-initialisation: received and decompressed bytes are written right
// after the buffer grows, so zero-filling them first would only cost a pass
// over memory (and fault in fresh pages twice as early).
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const DefaultInitAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes whose growth leaves the new elements unspecified until written.
using ByteVector = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

using Buffer = std::shared_ptr<const ByteVector>;

}  // namespace http_client
