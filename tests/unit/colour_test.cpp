// The colour rule for standard output.
#include <gtest/gtest.h>

#include "platform/console.hpp"

namespace {

using platform::EnvVar;

// An EnvVar built from empty braces is a variable that is not set; the cases pass it wherever a
// variable plays no part.
EnvVar unset() { return {}; }
EnvVar text(const char* v) { return {EnvVar::State::Text, v}; }
// The single 0xff byte is one that is_valid_utf8 rejects in the test below, so the text matches
// the NotUtf8 state.
EnvVar not_utf8() { return {EnvVar::State::NotUtf8, "\xff"}; }

struct ColourCase {
  const char* what;
  EnvVar force, no_color, clicolor;
  // Whether standard output is a terminal; it is passed to the rule as its second argument.
  bool tty;
  bool expected;
};

TEST(StdoutColour, Rule) {
  // The cases give this order. A set force other than "0" turns colour on, even when empty, on a
  // pipe, or with NO_COLOR set. Otherwise any NO_COLOR, even an empty one, turns colour off.
  // CLICOLOR "0" turns it off on a terminal. A pipe without force gets no colour. A value that is
  // not UTF-8 counts as unset.
  const ColourCase cases[] = {
      {"terminal, nothing set", unset(), unset(), unset(), true, true},
      {"pipe, nothing set", unset(), unset(), unset(), false, false},
      {"force on a pipe", text("1"), unset(), unset(), false, true},
      {"force beats NO_COLOR", text("1"), text("1"), unset(), true, true},
      {"force 0 is no force", text("0"), unset(), unset(), false, false},
      {"force empty counts as set", text(""), unset(), unset(), false, true},
      {"force not UTF-8 counts as unset", not_utf8(), unset(), unset(), false, false},
      {"empty NO_COLOR on a terminal", unset(), text(""), unset(), true, false},
      {"NO_COLOR not UTF-8 counts as unset", unset(), not_utf8(), unset(), true, true},
      {"CLICOLOR 0 on a terminal", unset(), unset(), text("0"), true, false},
      {"CLICOLOR 1 on a terminal", unset(), unset(), text("1"), true, true},
      {"CLICOLOR 1 on a pipe", unset(), unset(), text("1"), false, false},
      {"CLICOLOR not UTF-8 counts as unset", unset(), unset(), not_utf8(), true, true},
  };
  for (const auto& c : cases) {
    // TERM and CI are left empty, so only the three variables and the terminal flag decide the
    // result.
    EXPECT_EQ(platform::stdout_colour_rule({c.force, c.no_color, c.clicolor, {}, {}}, c.tty), c.expected)
        << c.what;
  }
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(platform::is_valid_utf8(""));
  EXPECT_TRUE(platform::is_valid_utf8("zh_CN.UTF-8"));
  EXPECT_TRUE(platform::is_valid_utf8("ROS初始化开始。"));
  EXPECT_TRUE(platform::is_valid_utf8("\xf0\x9f\x98\x80"));  // U+1F600
  EXPECT_FALSE(platform::is_valid_utf8("\xff"));
  EXPECT_FALSE(platform::is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(platform::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(platform::is_valid_utf8("\xe4\xb8"));          // truncated
  EXPECT_FALSE(platform::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
