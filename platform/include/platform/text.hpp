// Small text helpers: UTF-8 validation, environment reads and the quoted debug form of strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// An environment variable as the bridge distinguishes it: unset, set to valid UTF-8 text, or
// set to bytes that are not UTF-8.
struct EnvVar {
  enum class State { Unset, Text, NotUtf8 };
  State state = State::Unset;
  std::string value;  // the raw bytes whenever the variable is set

  bool is_set() const { return state != State::Unset; }
  // The value when it is valid text; nothing when unset or not UTF-8.
  std::optional<std::string> text() const;
};

EnvVar env_var(const char* name);

// The text in double quotes with backslash escapes for quotes, backslashes and control
// characters (\t, \n, \r, \0, others as \u{hex}); everything else passes unchanged.
std::string debug_quoted(std::string_view text);

}  // namespace platform
