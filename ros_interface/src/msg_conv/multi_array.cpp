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

platform::Result<platform::ByteArray, ConversionError> from_multi_array(const MultiArrayMsg& msg) {
  using platform::Err;
  if (msg.layout.data_offset > msg.data.size()) {
    return Err{ConversionError{ConversionError::Kind::OffsetBeyondData}};
  }
  platform::Shape shape;
  platform::Strides strides;
  shape.reserve(msg.layout.dim.size());
  strides.reserve(msg.layout.dim.size());
  for (const auto& d : msg.layout.dim) {
    shape.push_back(d.size);
    strides.push_back(d.stride);
  }
  // The layout is checked before the tail is copied: an invalid message allocates nothing.
  const std::span<const std::uint8_t> tail(msg.data.data() + msg.layout.data_offset,
                                           msg.data.size() - msg.layout.data_offset);
  auto array = platform::ByteArray::with_strides(std::move(shape), std::move(strides), tail);
  if (!array) return Err{ConversionError{ConversionError::Kind::Layout, array.error()}};
  return std::move(array).value();
}

}  // namespace ros_interface
