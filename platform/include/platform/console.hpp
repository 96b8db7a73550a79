// Console colour for the program's own output: the escape codes, the language check, and the
// colour rules of standard output and of the crash message.
#pragma once

#include <string_view>

#include "platform/text.hpp"

namespace platform {

// ECMA-48 select graphic rendition.
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kReset = "\x1b[0m";

// Whether a language text (LANG's value) asks for Chinese: it begins with "zh".
inline bool is_chinese(std::string_view lang) { return lang.starts_with("zh"); }

// The colour variables as read from the environment.
struct ColourEnv {
  EnvVar clicolor_force;
  EnvVar no_color;
  EnvVar clicolor;
  EnvVar term;
  EnvVar ci;

  static ColourEnv from_environment();
};

// The two outputs keep the rules their users already script against, so they differ:
//
// Standard output (the status lines): forced by CLICOLOR_FORCE other than "0", refused by
// NO_COLOR of any value, else on for a terminal unless CLICOLOR is "0". A value that is not
// UTF-8 counts as unset.
bool stdout_colour_rule(const ColourEnv& env, bool stdout_is_terminal);

// Standard error (the crash message): refused by a non-empty NO_COLOR, forced by a non-empty
// CLICOLOR_FORCE, refused by CLICOLOR "0" or a non-terminal; then on when CLICOLOR is set, TERM
// is set and not "dumb", or CI is set. Here a variable counts as set whatever bytes it holds.
bool crash_colour_rule(const ColourEnv& env, bool stderr_is_terminal);

// Writes `text` and a line break on standard output, in green when colour is on (decided once,
// at the first call), and flushes.
void print_green_line(std::string_view text);

// Writes an empty line on standard output and flushes.
void print_empty_line();

}  // namespace platform
