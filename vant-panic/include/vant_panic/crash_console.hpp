// The crash console stream: standard error, with escape sequences kept or removed (the rule that
// decides is platform::crash_colour_rule).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace vant_panic {

// Removes escape sequences (CSI, OSC and two-byte ESC sequences) from everything written
// through it; keeps the state across writes, so a sequence split between writes goes too.
class EscapeStripper {
 public:
  std::string filter(std::string_view text);

 private:
  enum class State { Text, Escape, Csi, Osc, OscEscape } state_ = State::Text;
};

// Writes through stdio to a FILE, stripping escapes when asked; remembers the first failure.
class CrashStream {
 public:
  CrashStream(std::FILE* out, bool keep_escapes) : out_(out), keep_escapes_(keep_escapes) {}
  // False once a write has failed; nothing more is written then.
  bool write(std::string_view text);
  int error() const { return error_; }

 private:
  std::FILE* out_;
  bool keep_escapes_;
  EscapeStripper stripper_;
  int error_ = 0;
};

}  // namespace vant_panic
