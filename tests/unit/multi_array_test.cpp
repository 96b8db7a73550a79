// The validity rule of byte-array layouts and the conversion to and from UInt8MultiArray.
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <ros/serialization.h>

#include "platform/runtime.hpp"
#include "ros_interface/msg_conv/multi_array.hpp"
#include "ros_interface/subscriber.hpp"

namespace {

using platform::LayoutError;
using ros_interface::ConversionError;
using ros_interface::MultiArrayMsg;

struct Dim {
  std::uint32_t size;
  std::uint32_t stride;
};

// The same builder as in the layout tests: data bytes 1, 2, 3 and so on, after any axes given.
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

// Turns a conversion result into the texts the table expects: the error's own description, or the
// byte count of the buffer the array hands over.
std::string describe(platform::Result<platform::ByteArray, ConversionError> r) {
  if (!r) return r.error().describe();
  const auto buffer = std::move(r).value().into_buffer();
  return "valid, " + std::to_string(buffer.size()) + " bytes";
}

// Both conversions, the copying one and the one that takes the data, must agree.
std::string outcome(const MultiArrayMsg& m) {
  const std::string copied = describe(ros_interface::from_multi_array(m));
  MultiArrayMsg taken = m;
  EXPECT_EQ(describe(ros_interface::from_multi_array(std::move(taken))), copied);
  return copied;
}

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// With the largest size and stride, one axis already reaches (2^32 − 2) × (2^32 − 1), near 2^64,
// so the verdict is Overflow rather than OutOfBounds. With stride 1 the reach fits in range and
// the verdict is OutOfBounds.
TEST(FromMultiArray, ValidityRule) {
  const std::string overflow = platform::describe(LayoutError::Overflow);
  const std::string out = platform::describe(LayoutError::OutOfBounds);
  const std::string overlap = platform::describe(LayoutError::Overlap);
  // Here an offset beyond the data is not a LayoutError, so its text is written out; the other
  // texts come from platform::describe.
  const std::string beyond = "the data offset lies beyond the data";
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

// The shape follows the layout's single axis of 2, while the buffer keeps every byte from offset 1
// to the end. The second call does the same through a freshly built message.
TEST(FromMultiArray, KeepsTheWholeTailInOrder) {
  auto r = ros_interface::from_multi_array(message({{2, 1}}, 1, 5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->shape(), platform::Shape{2});
  EXPECT_EQ(std::move(r).value().into_buffer(), (platform::Bytes{2, 3, 4, 5}));

  auto taken = ros_interface::from_multi_array(message({{2, 1}}, 1, 5));
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::move(taken).value().into_buffer(), (platform::Bytes{2, 3, 4, 5}));
}

// The buffer handed out has the message's own data address, so converting a moved message reuses
// its vector.
TEST(FromMultiArray, TakesTheDataWithoutCopying) {
  MultiArrayMsg m = message({{3, 1}}, 0, 3);
  const std::uint8_t* data = m.data.data();
  auto r = ros_interface::from_multi_array(std::move(m));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::move(r).value().into_buffer().data(), data);
}

// The shapes include the empty shape and an axis of length 1. In the 64-element shape the values i
// * 7 + 3 wrap modulo 256, which is harmless since only equality is compared. The message must
// have offset 0, empty labels and the data as given, and converting it back must give standard
// strides.
TEST(ToMultiArray, RoundTripOfStandardLayouts) {
  const std::vector<platform::Shape> shapes = {{1}, {7}, {2, 3}, {2, 1, 3}, {}, {4, 4, 4}};
  for (const auto& shape : shapes) {
    platform::Bytes data(platform::element_count(shape));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto array = platform::ByteArray::standard(shape, data);
    ASSERT_TRUE(array);
    const MultiArrayMsg msg = ros_interface::to_multi_array(array->view());
    EXPECT_EQ(msg.layout.data_offset, 0u);
    ASSERT_EQ(msg.layout.dim.size(), shape.size());
    for (const auto& d : msg.layout.dim) EXPECT_EQ(d.label, "");
    EXPECT_EQ(msg.data, data);

    auto back = ros_interface::from_multi_array(msg);
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(back->shape(), shape);
    EXPECT_EQ(back->strides(), platform::standard_strides(shape));
    EXPECT_EQ(std::move(back).value().into_buffer(), data);
  }
}

// Standard strides are row-major: the first axis steps over a whole row of 3, and the last axis
// steps by 1.
TEST(ToMultiArray, TwoByThreeLayout) {
  auto array = platform::ByteArray::standard({2, 3}, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(array);
  const MultiArrayMsg msg = ros_interface::to_multi_array(array->view());
  ASSERT_EQ(msg.layout.dim.size(), 2u);
  EXPECT_EQ(msg.layout.dim[0].size, 2u);
  EXPECT_EQ(msg.layout.dim[0].stride, 3u);
  EXPECT_EQ(msg.layout.dim[1].size, 3u);
  EXPECT_EQ(msg.layout.dim[1].stride, 1u);
}

TEST(ToMultiArray, NonStandardViewIsWrittenInLogicalOrder) {
  // The transpose of a 2x3 array: shape 3x2 with strides (1, 3) over the same buffer.
  auto array = platform::ByteArray::with_strides({3, 2}, {1, 3}, platform::Bytes{1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(array);
  // Element (i, j) sits at index i + 3j of the buffer, so the logical order (0,0), (0,1), (1,0),
  // (1,1), (2,0), (2,1) reads 1, 4, 2, 5, 3, 6.
  const MultiArrayMsg msg = ros_interface::to_multi_array(array->view());
  EXPECT_EQ(std::vector<std::uint8_t>(msg.data.begin(), msg.data.end()),
            (std::vector<std::uint8_t>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(msg.layout.dim[0].stride, 1u);  // its own strides, which do not describe data
  EXPECT_EQ(msg.layout.dim[1].stride, 3u);
}

// The view is built directly from its parts with a stride of 0. to_multi_array must end the
// process with exit code 101 and that message rather than write anything.
TEST(ToMultiArrayDeathTest, StrideOfZeroIsFatal) {
  const platform::Bytes buffer{1};
  const platform::Shape shape{1};
  const platform::Strides strides{0};
  const platform::ByteArrayView view{buffer, shape, strides, 0};
  EXPECT_EXIT(ros_interface::to_multi_array(view), testing::ExitedWithCode(101),
              "every stride must be greater than 0");
}

}  // namespace

namespace {

// The subscription callback takes messages through the message's Ptr type, so each test message is
// moved into a shared one.
ros_interface::MultiArrayMsg::Ptr shared(ros_interface::MultiArrayMsg m) {
  return boost::make_shared<ros_interface::MultiArrayMsg>(std::move(m));
}

// The channel holds 5, and the callback is called 8 times with no reader; each message carries two
// copies of its index. The first 5 are read back in order on a one-thread runtime, and the queue
// is empty afterwards, so messages 5 to 7 never entered it.
TEST(SubscriptionCallback, NeverWaitsAndKeepsTheFirstFive) {
  auto [tx, rx] = platform::channel<platform::ByteArray>(5);
  ros_interface::SubscriptionCallback callback(tx);
  for (std::uint8_t i = 0; i < 8; ++i) {
    ros_interface::MultiArrayMsg m;
    m.data = {i, i};
    callback(shared(std::move(m)));  // returns at once even when the queue is full
  }
  EXPECT_EQ(rx.queued(), 5u);
  platform::Runtime rt(1, 1);
  rt.block_on([](platform::Receiver<platform::ByteArray>& rx) -> boost::asio::awaitable<void> {
    for (std::uint8_t i = 0; i < 5; ++i) {
      auto a = co_await rx.recv();
      EXPECT_EQ(std::move(*a).into_buffer(), (platform::Bytes{i, i}));
    }
  }(rx));
  EXPECT_EQ(rx.queued(), 0u);  // the last three were dropped
}

TEST(SubscriptionCallback, DropsInvalidLayoutsAndKeepsServing) {
  auto [tx, rx] = platform::channel<platform::ByteArray>(5);
  ros_interface::SubscriptionCallback callback(tx);
  callback(shared(message({{5, 5}}, 0, 5)));  // invalid: reaches outside the data
  callback(shared(message({}, 6, 5)));        // invalid: offset beyond the data
  EXPECT_EQ(rx.queued(), 0u);
  // Offset 1 plus one step of 1 reaches index 2 of 3 bytes, so this message fits and is queued:
  // the callback still serves after two refusals.
  callback(shared(message({{2, 1}}, 1, 3)));
  EXPECT_EQ(rx.queued(), 1u);
  { auto gone = std::move(rx); }
  callback(shared(message({}, 0, 1)));  // no receiver: dropped without waiting
}

}  // namespace

namespace {

namespace ser = ros::serialization;

// Serializes with roscpp into a buffer sized by serializationLength, so the stream fills it
// exactly.
std::vector<std::uint8_t> wire(const MultiArrayMsg& m) {
  std::vector<std::uint8_t> out(ser::serializationLength(m));
  ser::OStream stream(out.data(), static_cast<std::uint32_t>(out.size()));
  ser::serialize(stream, m);
  return out;
}

// Appends v low byte first, the little-endian order of the ROS wire format.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// This layout would fail the validity rule: offset 1 plus one step of 6 and two steps of 3 reach
// index 13 of 7 bytes. The wire form still carries it unchanged, along with one set label and one
// empty label.
TEST(MultiArrayWire, RoundTripKeepsEveryField) {
  MultiArrayMsg m;
  m.layout.dim.resize(2);
  m.layout.dim[0].label = "rows";
  m.layout.dim[0].size = 2;
  m.layout.dim[0].stride = 6;
  m.layout.dim[1].size = 3;
  m.layout.dim[1].stride = 3;
  m.layout.data_offset = 1;
  m.data = {9, 1, 2, 3, 4, 5, 6};
  auto bytes = wire(m);
  MultiArrayMsg back;
  ser::IStream stream(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  ser::deserialize(stream, back);
  EXPECT_EQ(back, m);
}

// Announced counts beyond the bytes that follow are refused before anything is allocated for
// them; the largest announcements would otherwise take gigabytes.
TEST(MultiArrayWire, AnnouncedCountsBeyondTheMessageAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  {
    std::vector<std::uint8_t> b;
    append_u32(b, 1u << 24);  // dimensions, with none following
    append_u32(b, 0);
    cases.push_back({"2^24 dimensions in 8 bytes", b});
  }
  {
    std::vector<std::uint8_t> b;
    append_u32(b, 0);         // no dimensions
    append_u32(b, 0);         // data offset
    append_u32(b, 1u << 30);  // data bytes, with 3 following
    b.insert(b.end(), {1, 2, 3});
    cases.push_back({"2^30 data bytes in 15 bytes", b});
  }
  {
    std::vector<std::uint8_t> b;
    append_u32(b, 0xffffffffu);
    cases.push_back({"2^32 - 1 dimensions", b});
  }
  {
    auto b = wire(MultiArrayMsg{});
    b.back() = 1;  // one data byte announced, none there
    cases.push_back({"one data byte missing", b});
  }
  // Every case must overrun the stream, and neither vector may have grown past the number of bytes
  // actually supplied, so no allocation followed an announced count.
  for (auto& c : cases) {
    MultiArrayMsg m;
    ser::IStream stream(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
    EXPECT_THROW(ser::deserialize(stream, m), ser::StreamOverrunException) << c.what;
    EXPECT_LE(m.data.capacity(), c.bytes.size()) << c.what;
    EXPECT_LE(m.layout.dim.capacity(), c.bytes.size()) << c.what;
  }
}

// Publishing serializes straight from the array: the bytes must be those of to_multi_array's
// message, for standard, multi-axis, non-standard and empty views.
TEST(MultiArrayWire, SerializesAsToMultiArrayWould) {
  // Seven shared bytes, each case viewing them with its own shape, strides and first index. For
  // example, every other element from index 0 is 1, 3, 5, and two by three after an offset of 1
  // covers 2 to 7.
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* what;
    std::vector<std::uint64_t> shape;
    std::vector<std::int64_t> strides;
    std::size_t first;
  };
  const std::vector<Case> cases = {
      {"one axis", {7}, {1}, 0},
      {"two by three after an offset", {2, 3}, {3, 1}, 1},
      {"transposed", {3, 2}, {1, 3}, 0},
      {"every other element", {3}, {2}, 0},
      {"empty", {0}, {1}, 0},
  };
  for (const auto& c : cases) {
    const platform::ByteArrayView view{bytes, c.shape, c.strides, c.first};
    // MultiArrayWire serializes the view directly, without building a UInt8MultiArray first.
    const ros_interface::MultiArrayWire direct{view};
    std::vector<std::uint8_t> out(ser::serializationLength(direct));
    ser::OStream stream(out.data(), static_cast<std::uint32_t>(out.size()));
    ser::serialize(stream, direct);
    EXPECT_EQ(stream.getLength(), 0u) << c.what;  // the announced length was exact
    // Compared byte for byte with the message path, so both must write the data in logical order
    // with the same layout.
    EXPECT_EQ(out, wire(ros_interface::to_multi_array(view))) << c.what;
  }
}

}  // namespace
