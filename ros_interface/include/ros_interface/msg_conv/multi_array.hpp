// Conversion between "std_msgs/UInt8MultiArray" messages and n-dimensional byte arrays. A
// dimension's stride is read and written as the element step along its axis.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <ros/message_traits.h>
#include <ros/serialization.h>

#include "platform/fatal.hpp"
#include "platform/ndarray.hpp"
#include "platform/result.hpp"
#include "ros_interface/message.hpp"

namespace ros_interface {

// Why a received message cannot become an array.
struct ConversionError {
  enum class Kind { OffsetBeyondData, Layout };
  Kind kind;
  platform::LayoutError layout = platform::LayoutError::OutOfBounds;  // for Layout
  std::string describe() const;
};

// One dimension per axis (empty label, the axis length and stride in their low 32 bits), data
// offset 0, and the elements in logical order: one copy, contiguous for a standard layout.
// A stride of 0 or less is a fatal error.
MultiArrayMsg to_multi_array(const platform::ByteArrayView& view);

// The message to_multi_array(view) makes, for the ROS library to serialize straight from the
// view: the same bytes on the wire, without building the message and its copy of the data
// first, so that serialization is the publishing hop's one copy. Only valid while `view` is.
struct MultiArrayWire {
  const platform::ByteArrayView& view;
};

// An array that owns a copy of the data from `data_offset` on, with the dimensions' sizes and
// strides as its shape and element steps. Fails when the offset lies beyond the data or the
// layout overflows, reaches outside the copied data or overlaps itself.
platform::Result<platform::ByteArray, ConversionError> from_multi_array(const MultiArrayMsg& msg);

// The same, taking the message's data as the array's buffer instead of copying it (its first
// `data_offset` bytes removed in place). The message is left empty or unspecified.
platform::Result<platform::ByteArray, ConversionError> from_multi_array(MultiArrayMsg&& msg);

}  // namespace ros_interface

namespace ros::message_traits {

// Published as "std_msgs/UInt8MultiArray": the traits are the message's own.
template <>
struct IsMessage<ros_interface::MultiArrayWire> : TrueType {};
template <>
struct MD5Sum<ros_interface::MultiArrayWire> {
  static const char* value() { return MD5Sum<ros_interface::MultiArrayMsg>::value(); }
  static const char* value(const ros_interface::MultiArrayWire&) { return value(); }
};
template <>
struct DataType<ros_interface::MultiArrayWire> {
  static const char* value() { return DataType<ros_interface::MultiArrayMsg>::value(); }
  static const char* value(const ros_interface::MultiArrayWire&) { return value(); }
};
template <>
struct Definition<ros_interface::MultiArrayWire> {
  static const char* value() { return Definition<ros_interface::MultiArrayMsg>::value(); }
  static const char* value(const ros_interface::MultiArrayWire&) { return value(); }
};

}  // namespace ros::message_traits

namespace ros::serialization {

// Writes what serializing to_multi_array(view) writes: per axis an empty label, the length and
// the stride (low 32 bits), data offset 0, then the elements in logical order.
template <>
struct Serializer<ros_interface::MultiArrayWire> {
  template <typename Stream>
  static void write(Stream& stream, const ros_interface::MultiArrayWire& m) {
    const platform::ByteArrayView& v = m.view;
    stream.next(static_cast<std::uint32_t>(v.shape.size()));
    for (std::size_t i = 0; i < v.shape.size(); ++i) {
      platform::expect(v.strides[i] > 0, "MultiArrayWire: every stride must be greater than 0");
      stream.next(std::uint32_t{0});  // the label's length
      stream.next(static_cast<std::uint32_t>(v.shape[i]));
      stream.next(static_cast<std::uint32_t>(v.strides[i]));
    }
    stream.next(std::uint32_t{0});  // data offset
    const auto count = static_cast<std::uint32_t>(platform::element_count(v.shape));
    stream.next(count);
    std::uint8_t* out = stream.advance(count);
    if (v.is_standard_layout()) {
      if (count > 0) std::memcpy(out, v.buffer.data() + v.first, count);
    } else {
      v.for_each([&out](std::uint8_t b) { *out++ = b; });
    }
  }

  static std::uint32_t serializedLength(const ros_interface::MultiArrayWire& m) {
    const auto dims = static_cast<std::uint32_t>(m.view.shape.size());
    const auto count = static_cast<std::uint32_t>(platform::element_count(m.view.shape));
    return 4 + dims * (4 + 4 + 4) + 4 + 4 + count;
  }
};

}  // namespace ros::serialization
