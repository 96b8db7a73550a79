// The ROS message type of both bridge topics, usable from C++20.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include <ros/serialization.h>
#include <std_msgs/UInt8MultiArray.h>

#include "platform/rebind_allocator.hpp"

namespace ros_interface {

// The generated std_msgs headers rebind their allocator through std::allocator<T>::rebind, which
// C++20 removed; platform::RebindAllocator has it back. The message type name, MD5 sum and wire
// format do not depend on the allocator, so peers see the ordinary message, and its data is a
// platform::Bytes.
template <class T>
using RebindAllocator = platform::RebindAllocator<T>;

// "std_msgs/UInt8MultiArray".
using MultiArrayMsg = std_msgs::UInt8MultiArray_<RebindAllocator<void>>;
using MultiArrayDim = std_msgs::MultiArrayDimension_<RebindAllocator<void>>;

}  // namespace ros_interface

namespace ros::serialization {

// The wire format of std_msgs/UInt8MultiArray, unchanged, with a reader that checks every
// announced count against the bytes left in the message before it allocates. The generated
// reader sizes its vectors first: a peer's 15-byte message announcing 2^30 data bytes cost 1 GiB
// before the short message was noticed.
template <>
struct Serializer<ros_interface::MultiArrayMsg> {
  template <typename Stream>
  static void write(Stream& stream, const ros_interface::MultiArrayMsg& m) {
    stream.next(m.layout);
    stream.next(m.data);
  }

  template <typename Stream>
  static void read(Stream& stream, ros_interface::MultiArrayMsg& m) {
    constexpr std::uint32_t kMinDimensionBytes = 4 + 4 + 4;  // empty label, size, stride
    std::uint32_t dims = 0;
    stream.next(dims);
    if (dims > stream.getLength() / kMinDimensionBytes) {
      throw StreamOverrunException("UInt8MultiArray announces more dimensions than it holds");
    }
    m.layout.dim.resize(dims);
    for (auto& d : m.layout.dim) stream.next(d);
    stream.next(m.layout.data_offset);
    std::uint32_t bytes = 0;
    stream.next(bytes);
    if (bytes > stream.getLength()) {
      throw StreamOverrunException("UInt8MultiArray announces more data than it holds");
    }
    m.data.resize(bytes);  // not zero-filled (platform::RebindAllocator): written just below
    if (bytes > 0) std::memcpy(m.data.data(), stream.advance(bytes), bytes);
  }

  static std::uint32_t serializedLength(const ros_interface::MultiArrayMsg& m) {
    LStream stream;
    stream.next(m.layout);
    stream.next(m.data);
    return stream.getLength();
  }
};

}  // namespace ros::serialization
