// The crash report: a TOML file in the temporary directory saying what crashed, where and why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"

namespace vant_panic {

enum class Method { Panic };

struct Report {
  std::string name;
  std::string operating_system;
  std::string crate_version;
  std::string explanation;
  std::string cause;
  Method method = Method::Panic;
  std::string backtrace;

  // A report with the operating-system description and the calling thread's call stack.
  static Report create(std::string_view name, std::string_view version,
                       std::string_view explanation, std::string_view cause);

  // Writes the report to a new file "report-<uuid v4>.toml" in the temporary directory, created
  // exclusively (never through an existing file or symlink) with mode 0666 before the umask.
  // Returns its path, or nothing when it could not be written.
  std::optional<std::string> save() const;

  // The seven keys in field order, every text a TOML string that reads back exactly. Nothing
  // when the writer fails, which it does not for these types.
  std::optional<std::string> to_toml() const;
};

// "<name> <version> (<edition>) (<codename>) [64-bit]", the optional parts only when known.
std::string operating_system_description();

// The directory for reports: TMPDIR unchanged when set (even empty), else "/tmp".
std::string temp_dir(const platform::EnvVar& tmpdir);

// `dir` joined with `file` by one separator; an empty `dir` gives the bare file name.
std::string join_path(std::string_view dir, std::string_view file);

// A random (version 4) UUID: 36 lowercase characters in groups of 8-4-4-4-12.
std::string new_uuid_v4();

// One entry of the call-stack text: a frame, or one of the functions inlined at a frame.
struct StackEntry {
  std::uintptr_t address = 0;
  bool has_symbol = false;           // false: the frame resolved to nothing
  std::string name;                  // "<unknown>" or "<unresolved>" when nameless
  std::optional<std::string> file;   // where the symbol's code is, when known
  std::optional<unsigned> line;
};

// The call-stack text of `entries` (innermost first), starting at the first entry named
// `start_name`, or at the first entry when none is.
std::string format_call_stack(const std::vector<StackEntry>& entries, std::string_view start_name);

// The calling thread's call stack, with inlined functions as entries of their own.
std::vector<StackEntry> capture_call_stack();

// The call-stack text of the calling thread, from the fatal-error entry routine on.
std::string render_call_stack();

}  // namespace vant_panic
