// std_msgs/UInt8MultiArray for the bench's roscpp nodes, usable from C++20 without the bridge's
// own headers, so that the tools measure any build of the bridge.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <std_msgs/UInt8MultiArray.h>

namespace bench {

// The generated message headers rebind allocators through `Allocator::rebind<U>::other`, which
// C++20 removed from std::allocator; this one has it back.
template <class T>
struct RebindAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = RebindAllocator<U>;
  };
  RebindAllocator() noexcept = default;
  template <class U>
  RebindAllocator(const RebindAllocator<U>&) noexcept {}  // NOLINT: converting, as std::allocator

  // Bytes made without a value are left uninitialized: deserialization writes them right after.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Type name, MD5 sum and wire format are those of the ordinary message.
using Msg = std_msgs::UInt8MultiArray_<RebindAllocator<void>>;

}  // namespace bench
