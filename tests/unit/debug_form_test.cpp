// Debug forms of the parameter record and the errors, with their escaping.
#include <gtest/gtest.h>

#include "params.hpp"
#include "platform/interrupt.hpp"
#include "ros_interface/ros1.hpp"

namespace {

using ros_interface::InterfaceError;

TEST(DebugForm, Params) {
  const struct {
    Params p;
    const char* expected;
  } cases[] = {
      {{false, ""}, R"(Params { read_only: false, url: "" })"},
      {{true, "ws://host:9/p?q=1"}, R"(Params { read_only: true, url: "ws://host:9/p?q=1" })"},
      {{false, "ws://a\"b"}, R"(Params { read_only: false, url: "ws://a\"b" })"},
      {{false, "a\\b"}, R"(Params { read_only: false, url: "a\\b" })"},
      {{false, "\t\n\r"}, R"(Params { read_only: false, url: "\t\n\r" })"},
      {{false, std::string("a\0b\x1b\x7f", 5)}, R"(Params { read_only: false, url: "a\0b\u{1b}\u{7f}" })"},
      {{false, "ws://例え.jp/"}, R"(Params { read_only: false, url: "ws://例え.jp/" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.debug(), c.expected);
}

TEST(DebugForm, InterfaceError) {
  EXPECT_EQ(InterfaceError::parameter_not_found("url").debug(), R"(ParameterNotFound("url"))");
  EXPECT_EQ(InterfaceError::ros_error("Invalid parameter name format").debug(),
            R"(RosError("Invalid parameter name format"))");
  EXPECT_EQ(InterfaceError::ros_error("say \"hi\"\n").debug(), R"(RosError("say \"hi\"\n"))");
}

TEST(InterruptHandler, SecondInstallationFails) {
  auto first = platform::install_interrupt_handler([] {});
  ASSERT_TRUE(first);
  auto second = platform::install_interrupt_handler([] {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().debug(), "MultipleHandlers");
  using Kind = platform::InterruptError::Kind;
  EXPECT_EQ((platform::InterruptError{Kind::NoSuchSignal, SIGHUP, 0}.debug()),
            "NoSuchSignal(SIGHUP)");
  EXPECT_EQ((platform::InterruptError{Kind::System, 0, EMFILE}.debug()),
            "System(\"Too many open files\" (os error 24))");
}

}  // namespace
