// The layout rule of received UInt8MultiArray messages.
#include "ros_interface/layout.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace ros_interface {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();  // 2^63 - 1

// a * b, or nothing when it exceeds 2^63 - 1.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r) || r > kMax) return std::nullopt;
  return r;
}

std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r) || r > kMax) return std::nullopt;
  return r;
}

}  // namespace

const char* describe(LayoutError e) {
  switch (e) {
    case LayoutError::OffsetBeyondData:
      return "the data offset lies beyond the data";
    case LayoutError::Overflow:
      return "the layout overflows";
    case LayoutError::OutOfBounds:
      return "the layout reaches outside the data";
    case LayoutError::Overlap:
      return "the layout's axes overlap";
  }
  return "invalid layout";
}

std::optional<LayoutError> check_layout(const MultiArrayMsg& msg) {
  if (msg.layout.data_offset > msg.data.size()) return LayoutError::OffsetBeyondData;
  const std::uint64_t len = msg.data.size() - msg.layout.data_offset;
  const auto& dims = msg.layout.dim;

  // Overflow: the product of the non-zero lengths, and the largest offset M.
  std::uint64_t product = 1;
  std::uint64_t max_offset = 0;
  bool has_zero = false;
  for (const auto& d : dims) {
    if (d.size == 0) {
      has_zero = true;
      continue;
    }
    auto p = mul(product, d.size);
    auto reach = mul(d.size - 1, d.stride);
    if (!p || !reach) return LayoutError::Overflow;
    auto m = add(max_offset, *reach);
    if (!m) return LayoutError::Overflow;
    product = *p;
    max_offset = *m;
  }

  // Reach: the last reachable element lies inside the data (an empty array may end at it).
  if (has_zero ? max_offset > len : max_offset >= len) return LayoutError::OutOfBounds;
  if (has_zero) return std::nullopt;

  // No overlap: by increasing stride, each axis longer than 1 steps past all inner reach.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i].size > 1) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return dims[a].stride < dims[b].stride; });
  std::uint64_t inner = 0;
  for (std::size_t i : order) {
    const std::uint64_t s = dims[i].stride;
    if (s <= inner) return LayoutError::Overlap;
    inner += (dims[i].size - 1) * s;  // bounded by M, which fits
  }
  return std::nullopt;
}

platform::Bytes take_data(MultiArrayMsg&& msg) {
  platform::Bytes data = std::move(msg.data);
  msg.data.clear();
  const auto offset = std::min<std::size_t>(msg.layout.data_offset, data.size());
  data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(offset));
  return data;
}

}  // namespace ros_interface
