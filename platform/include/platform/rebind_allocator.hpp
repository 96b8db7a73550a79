// std::allocator with the `rebind` member that C++20 removed.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

// roscpp's generated messages and its vector serializer still rebind allocators through
// `Allocator::rebind<U>::other`. Byte buffers use this allocator, so that the data of a ROS
// message and the buffer of a byte array are one type and can be handed over without a copy.
template <class T>
struct RebindAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = RebindAllocator<U>;
  };
  RebindAllocator() noexcept = default;
  template <class U>
  RebindAllocator(const RebindAllocator<U>&) noexcept {}  // NOLINT: converting, as std::allocator

  // An element made without a value is default-initialized, as `new U` does: a byte buffer that
  // grows to be written into (by a socket read, by deserialization) is not zero-filled first.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace platform
