// Colour decisions and status lines on standard output.
#include "platform/console.hpp"

#include <unistd.h>

#include <cstdio>

namespace platform {
namespace {

// Writes the bytes exactly as given: fwrite takes the length, so a view without a terminating NUL
// is fine.
void write_stdout(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

bool stdout_colour() {
  // The static local is set once, on first use, so later changes to the environment or to stdout
  // do not change the colour choice.
  static const bool on = stdout_colour_rule(ColourEnv::from_environment(), isatty(STDOUT_FILENO));
  return on;
}

}  // namespace

ColourEnv ColourEnv::from_environment() {
  return ColourEnv{env_var("CLICOLOR_FORCE"), env_var("NO_COLOR"), env_var("CLICOLOR"),
                   env_var("TERM"), env_var("CI")};
}

bool stdout_colour_rule(const ColourEnv& env, bool stdout_is_terminal) {
  // A forcing value wins over NO_COLOR and over a non-terminal: for example, CLICOLOR_FORCE="1"
  // with NO_COLOR="1" gives colour. Values that are not UTF-8 count as unset, because text() is
  // empty for them.
  if (auto force = env.clicolor_force.text(); force && *force != "0") return true;
  if (env.no_color.text()) return false;
  const auto clicolor = env.clicolor.text();
  return stdout_is_terminal && (!clicolor || *clicolor != "0");
}

bool crash_colour_rule(const ColourEnv& env, bool stderr_is_terminal) {
  // Unlike the stdout rule, a non-empty NO_COLOR beats CLICOLOR_FORCE here, and empty values of
  // either variable are ignored.
  if (env.no_color.is_set() && !env.no_color.value.empty()) return false;
  if (env.clicolor_force.is_set() && !env.clicolor_force.value.empty()) return true;
  if (env.clicolor.is_set() && env.clicolor.value == "0") return false;
  if (!stderr_is_terminal) return false;
  // On a terminal, colour still needs a hint: CLICOLOR set to anything but "0", a TERM other than
  // "dumb", or CI set.
  return env.clicolor.is_set() || (env.term.is_set() && env.term.value != "dumb") ||
         env.ci.is_set();
}

void print_green_line(std::string_view text) {
  if (stdout_colour()) {
    write_stdout(kGreen);
    write_stdout(text);
    write_stdout(kReset);
  } else {
    write_stdout(text);
  }
  write_stdout("\n");
  // Flushing at once makes the line show up immediately, even when stdout is a pipe and would
  // otherwise be fully buffered.
  std::fflush(stdout);
}

void print_empty_line() {
  write_stdout("\n");
  std::fflush(stdout);
}

}  // namespace platform
