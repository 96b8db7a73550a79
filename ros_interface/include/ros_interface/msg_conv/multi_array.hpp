// Conversion between "std_msgs/UInt8MultiArray" messages and n-dimensional byte arrays. A
// dimension's stride is read and written as the element step along its axis.
#pragma once

#include <string>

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

// An array that owns a copy of the data from `data_offset` on, with the dimensions' sizes and
// strides as its shape and element steps. Fails when the offset lies beyond the data or the
// layout overflows, reaches outside the copied data or overlaps itself.
platform::Result<platform::ByteArray, ConversionError> from_multi_array(const MultiArrayMsg& msg);

}  // namespace ros_interface
