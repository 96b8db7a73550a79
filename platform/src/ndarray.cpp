// The validity rule of byte-array layouts and the standard layout.
#include "platform/ndarray.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace platform {
namespace {

// The limit is the signed 64-bit maximum, not the unsigned one, so every count and offset accepted
// here also fits a std::int64_t.
constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();  // 2^63 - 1

// a * b, or nothing when it exceeds 2^63 - 1.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  // A product can fit in 64 unsigned bits and still be refused. For example, 2^32 * 2^31 = 2^63
  // exceeds kMax, so the result is nothing.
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
    case LayoutError::Overflow:
      return "the layout overflows";
    case LayoutError::OutOfBounds:
      return "the layout reaches outside the data";
    case LayoutError::Overlap:
      return "the layout's axes overlap";
  }
  return "invalid layout";
}

std::optional<LayoutError> check_layout(std::span<const std::uint64_t> shape,
                                        std::span<const std::int64_t> strides, std::uint64_t len) {
  // A rank mismatch and a negative stride are both reported as OutOfBounds, before any arithmetic
  // is done.
  if (shape.size() != strides.size()) return LayoutError::OutOfBounds;
  for (std::int64_t s : strides) {
    if (s < 0) return LayoutError::OutOfBounds;
  }

  // Overflow: the product of the non-zero lengths, and the largest offset M.
  std::uint64_t product = 1;
  std::uint64_t max_offset = 0;
  bool has_zero = false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A zero-length axis makes the array empty, so its stride cannot reach anything and it is left
    // out of the product and the reach.
    if (shape[i] == 0) {
      has_zero = true;
      continue;
    }
    auto p = mul(product, shape[i]);
    // The reach along an axis is (length - 1) * stride, and M is the sum of the reaches. For shape
    // {2,3} with strides {3,1}: reaches 3 and 2, M = 5, product 6, so len must be at least 6.
    auto reach = mul(shape[i] - 1, static_cast<std::uint64_t>(strides[i]));
    if (!p || !reach) return LayoutError::Overflow;
    auto m = add(max_offset, *reach);
    if (!m) return LayoutError::Overflow;
    product = *p;
    max_offset = *m;
  }

  // Reach: the last reachable element lies inside the buffer (an empty array may end at it).
  if (has_zero ? max_offset > len : max_offset >= len) return LayoutError::OutOfBounds;
  // An empty array has no elements, so it can never overlap. The check above also lets it end
  // exactly at len.
  if (has_zero) return std::nullopt;

  // No overlap: by increasing stride, each axis longer than 1 steps past all inner reach.
  std::vector<std::size_t> order(shape.size());
  std::iota(order.begin(), order.end(), 0);
  // Axes with equal strides keep their original order because the sort is stable.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return strides[a] < strides[b]; });
  std::uint64_t inner = 0;
  for (std::size_t i : order) {
    if (shape[i] <= 1) continue;
    const auto s = static_cast<std::uint64_t>(strides[i]);
    // For shape {2,2} with strides {1,1}: the first axis makes inner 1, then the second stride 1
    // <= 1 gives Overlap. A stride of 0 on an axis longer than 1 always fails here.
    if (s <= inner) return LayoutError::Overlap;
    inner += (shape[i] - 1) * s;  // bounded by M, which fits
  }
  return std::nullopt;
}

Strides standard_strides(std::span<const std::uint64_t> shape) {
  Strides strides(shape.size(), 0);
  // If any axis has length zero, every stride is 0.
  if (std::find(shape.begin(), shape.end(), 0u) != shape.end()) return strides;
  std::int64_t step = 1;
  // Row-major order: the last axis steps by 1. For example, shape {2,3,4} gives strides {12,4,1}.
  for (std::size_t i = shape.size(); i > 0; --i) {
    strides[i - 1] = step;
    step *= static_cast<std::int64_t>(shape[i - 1]);
  }
  return strides;
}

std::uint64_t element_count(std::span<const std::uint64_t> shape) {
  std::uint64_t n = 1;
  // No overflow check is done here. An empty shape gives 1.
  for (std::uint64_t len : shape) n *= len;
  return n;
}

bool ByteArrayView::is_standard_layout() const {
  const Strides standard = standard_strides(shape);
  // The four-iterator std::equal also requires both sequences to have the same length.
  return std::equal(standard.begin(), standard.end(), strides.begin(), strides.end());
}

Result<ByteArray, LayoutError> ByteArray::with_strides(Shape shape, Strides strides,
                                                       std::span<const std::uint8_t> data) {
  if (auto bad = check_layout(shape, strides, data.size())) return Err{*bad};
  // with_strides copies the bytes out of the span, while adopt moves the buffer it is given.
  return ByteArray(std::move(shape), std::move(strides), Bytes(data.begin(), data.end()));
}

Result<ByteArray, LayoutError> ByteArray::adopt(Shape shape, Strides strides, Bytes data) {
  if (auto bad = check_layout(shape, strides, data.size())) return Err{*bad};
  return ByteArray(std::move(shape), std::move(strides), std::move(data));
}

Result<ByteArray, LayoutError> ByteArray::standard(Shape shape, Bytes buffer) {
  for (std::uint64_t len : shape) {
    // Each length is limited to kMax first, because standard_strides later casts the lengths to
    // std::int64_t.
    if (len > kMax) return Err{LayoutError::Overflow};
  }
  std::uint64_t count = 1;
  for (std::uint64_t len : shape) {
    auto c = mul(count, len);
    if (!c) return Err{LayoutError::Overflow};
    count = *c;
  }
  // The buffer must hold exactly the element count: shape {2,3} needs 6 bytes, no more and no
  // fewer.
  if (count != buffer.size()) return Err{LayoutError::OutOfBounds};
  Strides strides = standard_strides(shape);
  return ByteArray(std::move(shape), std::move(strides), std::move(buffer));
}

}  // namespace platform
