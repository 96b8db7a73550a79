// The byte buffer every message travels in, and the allocator that lets roscpp fill it.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

// std::allocator with the `rebind` member that C++20 removed: roscpp's generated messages and
// its vector serializer still rebind through `Allocator::rebind<U>::other`.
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
  // grows to be written into (by deserialization) is not zero-filled first.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Owned message bytes, never interpreted. The same type as the data of a received ROS byte
// message, so that its buffer is handed on without a copy.
using Bytes = std::vector<std::uint8_t, RebindAllocator<std::uint8_t>>;

}  // namespace platform
