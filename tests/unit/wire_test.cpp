// The two wire forms of UInt8MultiArray: the checked reader of received messages, and the
// /ws_up form written straight from received bytes.
#include <vector>

#include <gtest/gtest.h>

#include <ros/serialization.h>
#include <std_msgs/UInt8MultiArray.h>

#include "ros_interface/message.hpp"

namespace {

using ros_interface::MultiArrayMsg;
namespace ser = ros::serialization;

template <class M>
std::vector<std::uint8_t> wire(const M& m) {
  std::vector<std::uint8_t> out(ser::serializationLength(m));
  ser::OStream stream(out.data(), static_cast<std::uint32_t>(out.size()));
  ser::serialize(stream, m);
  EXPECT_EQ(stream.getLength(), 0u);  // the announced length was exact
  return out;
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TEST(MultiArrayReader, RoundTripKeepsEveryField) {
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
TEST(MultiArrayReader, AnnouncedCountsBeyondTheMessageAreRefused) {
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
  for (auto& c : cases) {
    MultiArrayMsg m;
    ser::IStream stream(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
    EXPECT_THROW(ser::deserialize(stream, m), ser::StreamOverrunException) << c.what;
    EXPECT_LE(m.data.capacity(), c.bytes.size()) << c.what;
    EXPECT_LE(m.layout.dim.capacity(), c.bytes.size()) << c.what;
  }
}

// /ws_up is serialized straight from the received bytes: the wire must be that of the message
// a subscriber expects, one dimension (label "", size n, stride 1), offset 0, the bytes.
TEST(ByteArrayView, SerializesAsTheOneDimensionalMessage) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{70000}}) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
    MultiArrayMsg expected;
    expected.layout.dim.resize(1);
    expected.layout.dim[0].label = "";
    expected.layout.dim[0].size = static_cast<std::uint32_t>(n);
    expected.layout.dim[0].stride = 1;
    expected.layout.data_offset = 0;
    expected.data.assign(bytes.begin(), bytes.end());
    EXPECT_EQ(wire(ros_interface::ByteArrayView{bytes}), wire(expected)) << n << " bytes";
  }
  EXPECT_STREQ(ros::message_traits::md5sum<ros_interface::ByteArrayView>(),
               ros::message_traits::md5sum<std_msgs::UInt8MultiArray>());
  EXPECT_STREQ(ros::message_traits::datatype<ros_interface::ByteArrayView>(),
               "std_msgs/UInt8MultiArray");
}

}  // namespace
