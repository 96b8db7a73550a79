// n-dimensional byte arrays: an owned buffer with a shape, element strides and the position of
// the first element, the form in which messages cross the ROS adapters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/rebind_allocator.hpp"
#include "platform/result.hpp"

namespace platform {

// The same type as the data of a received ROS byte message (see rebind_allocator.hpp).
using Bytes = std::vector<std::uint8_t, RebindAllocator<std::uint8_t>>;
using Shape = std::vector<std::uint64_t>;
using Strides = std::vector<std::int64_t>;

// Why a layout cannot describe an array over a buffer, in the order the rule checks.
enum class LayoutError {
  Overflow,     // the element count or the largest offset does not fit in 63 bits
  OutOfBounds,  // the last reachable element lies outside the buffer
  Overlap,      // two different indices reach the same element
};
const char* describe(LayoutError e);

// Checks that `shape` and `strides` (non-negative steps) over a buffer of `len` bytes never
// overflow, reach only bytes inside the buffer and never reach one byte by two indices. Every
// step of the check is overflow-checked, so any input is safe to check.
std::optional<LayoutError> check_layout(std::span<const std::uint64_t> shape,
                                        std::span<const std::int64_t> strides, std::uint64_t len);

// The strides of the standard (row-major) layout of `shape`: the last axis 1, each other the
// product of the lengths after it; all 0 when some length is 0.
Strides standard_strides(std::span<const std::uint64_t> shape);

// Number of elements: the product of the lengths (1 for zero axes). Assumes a checked layout.
std::uint64_t element_count(std::span<const std::uint64_t> shape);

// A read-only view: shape, strides and first-element position over bytes it does not own.
struct ByteArrayView {
  std::span<const std::uint8_t> buffer;
  std::span<const std::uint64_t> shape;
  std::span<const std::int64_t> strides;
  std::size_t first = 0;

  bool is_standard_layout() const;

  // Calls `visit(byte)` for every element in logical (row-major) order.
  template <class F>
  void for_each(F&& visit) const;

  // Appends every element in logical order to `out`; a contiguous run when standard.
  template <class Out>
  void copy_logical(Out& out) const;
};

class ByteArray {
 public:
  // An array with explicit strides over a copy of `data`, first element at position 0; fails,
  // before copying anything, when the layout does not pass check_layout.
  static Result<ByteArray, LayoutError> with_strides(Shape shape, Strides strides,
                                                     std::span<const std::uint8_t> data);
  // The same over `data` itself, without copying it; on failure `data` is dropped.
  static Result<ByteArray, LayoutError> adopt(Shape shape, Strides strides, Bytes data);
  // A standard-layout array; fails with OutOfBounds unless `buffer` holds exactly the elements.
  static Result<ByteArray, LayoutError> standard(Shape shape, Bytes buffer);

  ByteArrayView view() const { return {buffer_, shape_, strides_, 0}; }
  const Shape& shape() const { return shape_; }
  const Strides& strides() const { return strides_; }
  // The whole element buffer, without copying.
  Bytes into_buffer() && { return std::move(buffer_); }

 private:
  ByteArray(Shape shape, Strides strides, Bytes buffer)
      : shape_(std::move(shape)), strides_(std::move(strides)), buffer_(std::move(buffer)) {}
  Shape shape_;
  Strides strides_;
  Bytes buffer_;
};

template <class F>
void ByteArrayView::for_each(F&& visit) const {
  const std::size_t n = shape.size();
  for (std::uint64_t len : shape) {
    if (len == 0) return;
  }
  if (n == 0) {
    visit(buffer[first]);
    return;
  }
  // An odometer over the indices, the last axis fastest.
  std::vector<std::uint64_t> index(n, 0);
  std::int64_t offset = static_cast<std::int64_t>(first);
  for (;;) {
    visit(buffer[static_cast<std::size_t>(offset)]);
    std::size_t axis = n;
    while (axis > 0) {
      --axis;
      if (++index[axis] < shape[axis]) {
        offset += strides[axis];
        break;
      }
      offset -= static_cast<std::int64_t>(index[axis] - 1) * strides[axis];
      index[axis] = 0;
      if (axis == 0) return;
    }
  }
}

template <class Out>
void ByteArrayView::copy_logical(Out& out) const {
  if (is_standard_layout()) {
    const auto count = static_cast<std::size_t>(element_count(shape));
    out.insert(out.end(), buffer.begin() + static_cast<std::ptrdiff_t>(first),
               buffer.begin() + static_cast<std::ptrdiff_t>(first + count));
    return;
  }
  for_each([&out](std::uint8_t b) { out.push_back(b); });
}

}  // namespace platform
