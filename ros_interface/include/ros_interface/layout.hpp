// The layout rule of a received UInt8MultiArray, and taking its data without a copy.
#pragma once

#include <optional>

#include "platform/bytes.hpp"
#include "ros_interface/message.hpp"

namespace ros_interface {

// Why a received message is refused, in the order the rule checks.
enum class LayoutError {
  OffsetBeyondData,  // data_offset lies beyond the data
  Overflow,          // the element count or the largest offset does not fit in 63 bits
  OutOfBounds,       // the last reachable element lies outside the data
  Overlap,           // two different indices reach the same element
};
const char* describe(LayoutError e);

// Checks the dimensions of `msg` (each size an axis length, each stride the element step along
// its axis) against its data from data_offset on: nothing may overflow, every element must lie
// inside the data, and no two indices may reach the same byte. Every step is overflow-checked,
// so any message is safe to check. Nothing when the layout is valid.
std::optional<LayoutError> check_layout(const MultiArrayMsg& msg);

// The data from data_offset on, in the message's own buffer (the offset removed in place); the
// message's data is left empty.
platform::Bytes take_data(MultiArrayMsg&& msg);

}  // namespace ros_interface
