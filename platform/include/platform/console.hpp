// Console output of the program's own: status lines on standard output, green where colour is on.
#pragma once

#include <string_view>

#include "platform/text.hpp"

namespace platform {

// The colour variables as read from the environment.
struct ColourEnv {
  EnvVar clicolor_force;
  EnvVar no_color;
  EnvVar clicolor;

  static ColourEnv from_environment();
};

// Whether standard output gets colour: forced by CLICOLOR_FORCE (other than "0"), refused by
// NO_COLOR (any value), else on for a terminal unless CLICOLOR is "0". A value that is not UTF-8
// counts as unset.
bool stdout_colour_rule(const ColourEnv& env, bool stdout_is_terminal);

// The rule above, applied once per process at the first call and kept.
bool stdout_colour();

// Writes `text` and a line break on standard output, in green when colour is on, and flushes.
void print_green_line(std::string_view text);

// Writes an empty line on standard output and flushes.
void print_empty_line();

}  // namespace platform
