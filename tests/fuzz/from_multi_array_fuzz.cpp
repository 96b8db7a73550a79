// libFuzzer target: the layout rule of received UInt8MultiArray messages and the checked reader of
// their wire form. A layout check_layout accepts reaches only bytes of the data from data_offset
// on, each from one index only; take_data yields exactly those bytes. The input is read both as
// a message's fields and as a serialized message, which the reader either refuses with
// StreamOverrunException or reads without announcing more than the input holds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ros/serialization.h>

#include "abort_on_fatal.hpp"
#include "ros_interface/layout.hpp"
#include "ros_interface/message.hpp"

namespace {

using ros_interface::LayoutError;
using ros_interface::MultiArrayMsg;

// Index steps (elements times dimensions) up to which every element of a layout is visited.
constexpr std::uint64_t kVisitBudget = 1 << 16;
constexpr std::size_t kMinDimensionBytes = 12;  // a serialized dimension: empty label, size, stride

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  template <class T>
  T take() {
    T v{};
    const std::size_t k = std::min(sizeof(T), n);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

// For any element count: the farthest element (every index at its last value) lies inside the
// `len` bytes, and there are no more elements than bytes.
void check_reach(const MultiArrayMsg& msg, std::uint64_t len) {
  const auto& dims = msg.layout.dim;
  for (const auto& d : dims) {
    if (d.size == 0) return;  // no elements
  }
  // An overflow means more than `len` in either case.
  std::uint64_t count = 1;
  std::uint64_t farthest = 0;
  for (const auto& d : dims) {
    check(!__builtin_mul_overflow(count, std::uint64_t{d.size}, &count) && count <= len);
    const std::uint64_t reach = std::uint64_t{d.size - 1} * d.stride;  // below 2^64
    check(!__builtin_add_overflow(farthest, reach, &farthest));
  }
  check(farthest < len);
}

// Visits every index (the last one fastest) of a layout with few elements: each element's offset,
// the sum of index times stride, lies inside the `len` bytes, and no two share a byte.
void check_elements(const MultiArrayMsg& msg, std::uint64_t len) {
  const auto& dims = msg.layout.dim;
  const std::uint64_t rank = std::max<std::size_t>(dims.size(), 1);
  if (rank > kVisitBudget) return;
  for (const auto& d : dims) {
    if (d.size == 0) return;  // no elements
  }
  std::uint64_t count = 1;
  for (const auto& d : dims) {
    count *= d.size;
    if (count > kVisitBudget / rank) return;
  }
  std::vector<std::uint32_t> index(dims.size(), 0);
  std::vector<bool> used(static_cast<std::size_t>(len), false);
  for (std::uint64_t e = 0; e < count; ++e) {
    std::uint64_t offset = 0;  // each term below 2^16 * 2^32, at most 2^16 terms
    for (std::size_t i = 0; i < dims.size(); ++i) {
      offset += std::uint64_t{index[i]} * dims[i].stride;
    }
    check(offset < len);
    check(!used[static_cast<std::size_t>(offset)]);
    used[static_cast<std::size_t>(offset)] = true;
    for (std::size_t i = dims.size(); i-- > 0;) {
      if (++index[i] < dims[i].size) break;
      index[i] = 0;
    }
  }
}

// The rule's verdict on `msg`, and what take_data makes of it.
void check_message(MultiArrayMsg&& msg) {
  const std::size_t offset = msg.layout.data_offset;
  const auto verdict = ros_interface::check_layout(msg);
  check((verdict == LayoutError::OffsetBeyondData) == (offset > msg.data.size()));
  if (verdict) {
    const char* text = ros_interface::describe(*verdict);
    check(text != nullptr && *text != '\0');
  } else {
    check_reach(msg, msg.data.size() - offset);
    check_elements(msg, msg.data.size() - offset);
  }
  if (offset > msg.data.size()) return;

  const std::vector<std::uint8_t> tail(msg.data.begin() + static_cast<std::ptrdiff_t>(offset),
                                       msg.data.end());
  const std::uint8_t* buffer = msg.data.data();
  const platform::Bytes taken = ros_interface::take_data(std::move(msg));
  check(std::equal(taken.begin(), taken.end(), tail.begin(), tail.end()));
  check(msg.data.empty());  // NOLINT(bugprone-use-after-move): take_data leaves it empty
  check(taken.empty() || taken.data() == buffer);  // the message's own buffer, not a copy
}

// A message from the input's bytes: up to five dimensions and an offset, mostly small, then the
// data.
MultiArrayMsg message_from_fields(Input in) {
  MultiArrayMsg msg;
  const unsigned dims = in.take<std::uint8_t>() % 6;
  for (unsigned i = 0; i < dims; ++i) {
    ros_interface::MultiArrayDim d;
    // Small values most of the time, any 32-bit value some of the time.
    const auto size_byte = in.take<std::uint8_t>();
    d.size = size_byte < 250 ? size_byte % 9 : in.take<std::uint32_t>();
    const auto stride_byte = in.take<std::uint8_t>();
    d.stride = stride_byte < 250 ? stride_byte % 40 : in.take<std::uint32_t>();
    msg.layout.dim.push_back(d);
  }
  const auto offset_byte = in.take<std::uint8_t>();
  msg.layout.data_offset = offset_byte < 250 ? offset_byte % 16 : in.take<std::uint32_t>();
  msg.data.assign(in.p, in.p + in.n);
  return msg;
}

// The input as a serialized message: refused as too short, or read from a prefix of the input
// and written back to that same prefix.
void read_serialized(const std::uint8_t* data, std::size_t size) {
  namespace ser = ros::serialization;
  // A mutable copy, never empty: roscpp's stream moves its pointer before the bounds check, so
  // the pointer must not be null even for an empty message.
  std::vector<std::uint8_t> bytes(size + 1);
  std::copy(data, data + size, bytes.begin());
  ser::IStream in(bytes.data(), static_cast<std::uint32_t>(size));
  MultiArrayMsg msg;
  try {
    ser::deserialize(in, msg);
  } catch (const ser::StreamOverrunException&) {
    return;
  }
  const std::size_t used = size - in.getLength();
  check(msg.data.size() <= used && msg.layout.dim.size() * kMinDimensionBytes <= used);

  std::vector<std::uint8_t> again(ser::serializationLength(msg));
  ser::OStream out(again.data(), static_cast<std::uint32_t>(again.size()));
  ser::serialize(out, msg);
  check(again.size() == used && std::equal(again.begin(), again.end(), data));

  check_message(std::move(msg));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_message(message_from_fields(Input{data, size}));
  read_serialized(data, size);
  return 0;
}
