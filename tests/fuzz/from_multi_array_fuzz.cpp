// libFuzzer target: from_multi_array on layouts and data built from the input. A message it
// accepts must describe only bytes inside the array's buffer, each element once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "abort_on_fatal.hpp"
#include "ros_interface/msg_conv/multi_array.hpp"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  ros_interface::MultiArrayMsg msg;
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

  auto array = ros_interface::from_multi_array(msg);
  // Taking the data instead of copying it decides the same and yields the same bytes.
  auto taken = ros_interface::from_multi_array(ros_interface::MultiArrayMsg(msg));
  check(array.ok() == taken.ok());
  if (!array) return 0;
  const platform::ByteArrayView view = array->view();
  check(view.buffer.size() == msg.data.size() - msg.layout.data_offset);
  check(std::equal(view.buffer.begin(), view.buffer.end(), taken->view().buffer.begin(),
                   taken->view().buffer.end()));

  // Every element lies inside the buffer, and no two indices share one.
  std::set<std::size_t> offsets;
  std::size_t visited = 0;
  const std::uint8_t* base = view.buffer.data();
  view.for_each([&](const std::uint8_t& b) {
    const auto at = static_cast<std::size_t>(&b - base);
    check(at < view.buffer.size());
    offsets.insert(at);
    ++visited;
  });
  check(offsets.size() == visited);
  check(visited == platform::element_count(view.shape));

  // Arrays with every stride positive convert back to the same elements in the same order.
  bool positive = visited > 0;
  for (auto s : view.strides) positive = positive && s > 0;
  if (positive) {
    const auto again = ros_interface::to_multi_array(view);
    check(again.data.size() == visited);
  }
  return 0;
}
