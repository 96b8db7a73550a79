// The ROS message type of both bridge topics, usable from C++20, and its two wire forms: the
// checked reader of received messages and the writer of /ws_up straight from received bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include <ros/message_traits.h>
#include <ros/serialization.h>
#include <std_msgs/UInt8MultiArray.h>

#include "platform/bytes.hpp"

namespace ros_interface {

// "std_msgs/UInt8MultiArray". The generated std_msgs headers rebind their allocator through
// std::allocator<T>::rebind, which C++20 removed; RebindAllocator has it back. Type name, MD5 sum
// and wire format do not depend on the allocator, and the message's data is a platform::Bytes.
using MultiArrayMsg = std_msgs::UInt8MultiArray_<platform::RebindAllocator<void>>;
using MultiArrayDim = std_msgs::MultiArrayDimension_<platform::RebindAllocator<void>>;

// Bytes that go out as a one-dimensional UInt8MultiArray: one dimension (label "", size n,
// stride 1), data offset 0, the n bytes. Serialized straight from `data`, which must outlive the
// publish call: the serialization is the one copy of the publishing hop.
struct ByteArrayView {
  std::span<const std::uint8_t> data;
};

}  // namespace ros_interface

namespace ros::message_traits {

// Published as "std_msgs/UInt8MultiArray": the traits are the message's own.
template <>
struct IsMessage<ros_interface::ByteArrayView> : TrueType {};
template <>
struct MD5Sum<ros_interface::ByteArrayView> {
  static const char* value() { return MD5Sum<ros_interface::MultiArrayMsg>::value(); }
  static const char* value(const ros_interface::ByteArrayView&) { return value(); }
};
template <>
struct DataType<ros_interface::ByteArrayView> {
  static const char* value() { return DataType<ros_interface::MultiArrayMsg>::value(); }
  static const char* value(const ros_interface::ByteArrayView&) { return value(); }
};
template <>
struct Definition<ros_interface::ByteArrayView> {
  static const char* value() { return Definition<ros_interface::MultiArrayMsg>::value(); }
  static const char* value(const ros_interface::ByteArrayView&) { return value(); }
};

}  // namespace ros::message_traits

namespace ros::serialization {

template <>
struct Serializer<ros_interface::ByteArrayView> {
  template <typename Stream>
  static void write(Stream& stream, const ros_interface::ByteArrayView& m) {
    const auto n = static_cast<std::uint32_t>(m.data.size());
    stream.next(std::uint32_t{1});  // one dimension
    stream.next(std::uint32_t{0});  // its label: empty
    stream.next(n);                 // size
    stream.next(std::uint32_t{1});  // stride
    stream.next(std::uint32_t{0});  // data offset
    stream.next(n);
    if (n > 0) std::memcpy(stream.advance(n), m.data.data(), n);
  }

  static std::uint32_t serializedLength(const ros_interface::ByteArrayView& m) {
    return 6 * sizeof(std::uint32_t) + static_cast<std::uint32_t>(m.data.size());
  }
};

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
    m.data.resize(bytes);  // not zero-filled (RebindAllocator): written just below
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
