// The layout rule of received UInt8MultiArray messages, and taking their data.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ros_interface/layout.hpp"

namespace {

using ros_interface::LayoutError;
using ros_interface::MultiArrayMsg;

struct Dim {
  std::uint32_t size;
  std::uint32_t stride;
};

// Builds a message whose data are the bytes 1, 2, 3 and so on, so a test can see which bytes
// survive the offset. Every axis gets the same label, and none of the expected verdicts depends on
// it.
MultiArrayMsg message(std::vector<Dim> dims, std::uint32_t offset, std::size_t data_len) {
  MultiArrayMsg m;
  for (const Dim& d : dims) {
    ros_interface::MultiArrayDim dim;
    dim.label = "ignored";
    dim.size = d.size;
    dim.stride = d.stride;
    m.layout.dim.push_back(dim);
  }
  m.layout.data_offset = offset;
  for (std::size_t i = 0; i < data_len; ++i) m.data.push_back(static_cast<std::uint8_t>(i + 1));
  return m;
}

// The rule's verdict, or what a valid message hands on.
std::string outcome(MultiArrayMsg m) {
  // The layout is checked first; only a message that passes is consumed by take_data, whose length
  // is that of the data from the offset on.
  if (auto bad = ros_interface::check_layout(m)) return ros_interface::describe(*bad);
  return "valid, " + std::to_string(ros_interface::take_data(std::move(m)).size()) + " bytes";
}

using ros_interface::describe;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Strides step through the flat data: size 5 stride 1 reaches index 4 and fits in 5 bytes, while
// stride 5 reaches 20. An axis of size 1 never steps, so stride 7, or 100000 such axes with the
// largest stride, still pass. Two axes that both step by 1 land on index 1 twice, which is
// Overlap, as is stride 0. An empty axis does not excuse the others: 3 steps of 1000 reach 3000
// past 0 bytes, while 3 steps of 1 reach 3 and pass over 3 bytes.
TEST(Layout, ValidityRule) {
  const std::string overflow = describe(LayoutError::Overflow);
  const std::string out = describe(LayoutError::OutOfBounds);
  const std::string overlap = describe(LayoutError::Overlap);
  // OffsetBeyondData is kept apart from OutOfBounds: an offset equal to the data length with no
  // axes is out of bounds, while one past it is beyond the data.
  const std::string beyond = describe(LayoutError::OffsetBeyondData);
  const struct {
    const char* what;
    MultiArrayMsg msg;
    std::string expected;
  } cases[] = {
      {"no dims, 5 bytes", message({}, 0, 5), "valid, 5 bytes"},
      {"no dims, no data", message({}, 0, 0), out},
      {"size 5 stride 1", message({{5, 1}}, 0, 5), "valid, 5 bytes"},
      {"size 5 stride 5 (the other convention)", message({{5, 5}}, 0, 5), out},
      {"size 2 stride 1 over 4 bytes", message({{2, 1}}, 0, 4), "valid, 4 bytes"},
      {"size 1 stride 7 over 1 byte", message({{1, 7}}, 0, 1), "valid, 1 bytes"},
      {"2x3 standard", message({{2, 3}, {3, 1}}, 0, 6), "valid, 6 bytes"},
      {"2x3 overlapping", message({{2, 1}, {3, 1}}, 0, 6), overlap},
      {"size 0, no data", message({{0, 9}}, 0, 0), "valid, 0 bytes"},
      {"size 0 beside a long axis", message({{0, 1}, {4, 1000}}, 0, 0), out},  // M = 3000 > 0
      {"size 0 beside a short axis", message({{0, 1}, {4, 1}}, 0, 3), "valid, 3 bytes"},
      {"stride 0, length 2", message({{2, 0}}, 0, 4), overlap},
      {"offset 2 of 5, no dims", message({}, 2, 5), "valid, 3 bytes"},
      {"offset 5 of 5, no dims", message({}, 5, 5), out},
      {"offset 5 of 5, empty axis", message({{0, 1}}, 5, 5), "valid, 0 bytes"},
      {"offset 6 of 5", message({}, 6, 5), beyond},
      {"offset far beyond", message({{1, 1}}, kU32Max, 5), beyond},
      {"transposed 3x2 over 6", message({{3, 1}, {2, 3}}, 0, 6), "valid, 6 bytes"},
      // Huge sizes and strides: every product and sum is checked before anything is touched.
      {"max size, stride 1", message({{kU32Max, 1}}, 0, 5), out},
      {"max size and stride", message({{kU32Max, kU32Max}}, 0, 5), overflow},
      {"product over 2^63", message({{kU32Max, 1}, {kU32Max, 1}, {kU32Max, 1}}, 0, 5), overflow},
      {"offset sum over 2^63",
       message({{kU32Max, kU32Max}, {kU32Max, kU32Max}, {kU32Max, kU32Max}}, 0, 5), overflow},
      {"many length-1 axes", message(std::vector<Dim>(100000, {1, kU32Max}), 0, 1),
       "valid, 1 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.msg), c.expected) << c.what;
}

// The result's address matches the message's buffer, yet its contents now start at the offset's
// byte. The bytes after the offset were moved to the front of the same storage, and the message is
// left empty.
TEST(Layout, TakesTheDataFromItsOffsetWithoutCopying) {
  MultiArrayMsg m = message({{2, 1}}, 1, 5);
  const std::uint8_t* buffer = m.data.data();
  const platform::Bytes data = ros_interface::take_data(std::move(m));
  EXPECT_EQ(data, (platform::Bytes{2, 3, 4, 5}));  // the whole tail, not just the shape's 2
  EXPECT_EQ(data.data(), buffer);
  EXPECT_TRUE(m.data.empty());
}

}  // namespace
