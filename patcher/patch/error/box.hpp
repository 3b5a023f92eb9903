#pragma once
// Box<T>: an owned, separately allocated T that may be declared while T is
// still incomplete (recursive error types). Move-only.

#include <memory>
#include <utility>

namespace patcher::patch {

template <class T>
class Box {
 public:
  explicit Box(T value) : ptr_(new T(std::move(value)), [](T* p) { delete p; }) {}
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

 private:
  std::unique_ptr<T, void (*)(T*)> ptr_;
};

}  // namespace patcher::patch
