// The ROS message type of both bridge topics, usable from C++20.
#pragma once

#include <memory>

#include <std_msgs/UInt8MultiArray.h>

namespace ros_interface {

// The generated std_msgs headers rebind their allocator through std::allocator<T>::rebind, which
// C++20 removed. This allocator is std::allocator with that member back. The message type name,
// MD5 sum and wire format do not depend on the allocator, so peers see the ordinary message.
template <class T>
struct RebindAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = RebindAllocator<U>;
  };
  RebindAllocator() noexcept = default;
  template <class U>
  RebindAllocator(const RebindAllocator<U>&) noexcept {}  // NOLINT: converting, as std::allocator
};

// "std_msgs/UInt8MultiArray".
using MultiArrayMsg = std_msgs::UInt8MultiArray_<RebindAllocator<void>>;
using MultiArrayDim = std_msgs::MultiArrayDimension_<RebindAllocator<void>>;

}  // namespace ros_interface
