// Conversion between UInt8MultiArray messages and byte arrays.
#include "ros_interface/msg_conv/multi_array.hpp"

#include "platform/fatal.hpp"

namespace ros_interface {

std::string ConversionError::describe() const {
  if (kind == Kind::OffsetBeyondData) return "the data offset lies beyond the data";
  return platform::describe(layout);
}

MultiArrayMsg to_multi_array(const platform::ByteArrayView& view) {
  MultiArrayMsg msg;
  msg.layout.dim.resize(view.shape.size());
  for (std::size_t i = 0; i < view.shape.size(); ++i) {
    platform::expect(view.strides[i] > 0, "to_multi_array: every stride must be greater than 0");
    msg.layout.dim[i].size = static_cast<std::uint32_t>(view.shape[i]);
    msg.layout.dim[i].stride = static_cast<std::uint32_t>(view.strides[i]);
  }
  msg.layout.data_offset = 0;
  msg.data.reserve(static_cast<std::size_t>(platform::element_count(view.shape)));
  view.copy_logical(msg.data);
  return msg;
}

namespace {

using Converted = platform::Result<platform::ByteArray, ConversionError>;

// The dimensions' sizes and strides as a shape and element steps.
std::pair<platform::Shape, platform::Strides> layout_of(const MultiArrayMsg& msg) {
  platform::Shape shape;
  platform::Strides strides;
  shape.reserve(msg.layout.dim.size());
  strides.reserve(msg.layout.dim.size());
  for (const auto& d : msg.layout.dim) {
    shape.push_back(d.size);
    strides.push_back(d.stride);
  }
  return {std::move(shape), std::move(strides)};
}

Converted layout_error(const platform::LayoutError& e) {
  return platform::Err{ConversionError{ConversionError::Kind::Layout, e}};
}

}  // namespace

Converted from_multi_array(const MultiArrayMsg& msg) {
  if (msg.layout.data_offset > msg.data.size()) {
    return platform::Err{ConversionError{ConversionError::Kind::OffsetBeyondData}};
  }
  auto [shape, strides] = layout_of(msg);
  // The layout is checked before the tail is copied: an invalid message allocates nothing.
  const std::span<const std::uint8_t> tail(msg.data.data() + msg.layout.data_offset,
                                           msg.data.size() - msg.layout.data_offset);
  auto array = platform::ByteArray::with_strides(std::move(shape), std::move(strides), tail);
  if (!array) return layout_error(array.error());
  return std::move(array).value();
}

Converted from_multi_array(MultiArrayMsg&& msg) {
  const std::size_t offset = msg.layout.data_offset;
  if (offset > msg.data.size()) {
    return platform::Err{ConversionError{ConversionError::Kind::OffsetBeyondData}};
  }
  auto [shape, strides] = layout_of(msg);
  // The tail moves to the front of the message's own buffer, which the array then adopts after
  // checking the layout against it; an invalid message's buffer is dropped with it.
  msg.data.erase(msg.data.begin(), msg.data.begin() + static_cast<std::ptrdiff_t>(offset));
  auto array =
      platform::ByteArray::adopt(std::move(shape), std::move(strides), std::move(msg.data));
  if (!array) return layout_error(array.error());
  return std::move(array).value();
}

}  // namespace ros_interface
