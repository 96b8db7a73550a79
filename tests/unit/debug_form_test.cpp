// Debug forms of the parameter record and the ROS error, with their escaping.
#include <gtest/gtest.h>

#include "params.hpp"
#include "ros_interface/error.hpp"

namespace {

using ros_interface::RosError;

TEST(DebugForm, Params) {
  const struct {
    bool read_only;
    std::string url;
    const char* expected;
  } cases[] = {
      {false, "", R"(Params { read_only: false, url: "" })"},
      {true, "ws://host:9/p?q=1", R"(Params { read_only: true, url: "ws://host:9/p?q=1" })"},
      {false, "ws://a\"b", R"(Params { read_only: false, url: "ws://a\"b" })"},
      {false, "a\\b", R"(Params { read_only: false, url: "a\\b" })"},
      {false, "\t\n\r", R"(Params { read_only: false, url: "\t\n\r" })"},
      {false, std::string("a\0b\x1b\x7f", 5), R"(Params { read_only: false, url: "a\0b\u{1b}\u{7f}" })"},
      {false, "ws://例え.jp/", R"(Params { read_only: false, url: "ws://例え.jp/" })"},
  };
  for (const auto& c : cases) {
    Params p;
    p.read_only = c.read_only;
    p.url = c.url;
    EXPECT_EQ(p.debug(), c.expected);
  }
}

TEST(DebugForm, RosError) {
  // what() wraps the description in RosError("...") with the same escaping, while description()
  // returns the raw text.
  EXPECT_STREQ(RosError("Invalid parameter name format").what(),
               R"(RosError("Invalid parameter name format"))");
  EXPECT_STREQ(RosError("say \"hi\"\n").what(), R"(RosError("say \"hi\"\n"))");
  EXPECT_EQ(RosError("say \"hi\"\n").description(), "say \"hi\"\n");
}

}  // namespace
