// The crash reporter: once installed, every fatal error on any thread saves a report, explains
// the crash on standard error in the user's language and ends the process with status 1.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/fatal.hpp"

namespace vant_panic {

// What the crash handler knows of the program, captured once at installation.
struct CrashMeta {
  std::string name;     // program name
  std::string version;  // program version
  std::string lang;     // the language text chosen at start-up (LANG, or "en")
};

inline constexpr int kCrashStatus = 1;

// Installs the crash handler for the rest of the process, for the program `name` at `version`.
// `select_language` is called first: it sets the display locale, prints the language line and
// returns the language text.
void install_crash_handler(std::string name, std::string version,
                           const std::function<std::string()>& select_language);

// The installed hook: saves the report, prints the message and ends the process. Never returns.
[[noreturn]] void handle_crash(const CrashMeta& meta, const platform::Failure& failure);

// Saves the crash report and returns its path. When it cannot be saved, writes the report's TOML
// text and a line feed on standard error instead and returns nothing.
std::optional<std::string> save_crash_report(const CrashMeta& meta,
                                             const platform::Failure& failure);

// The message shown when VANT_PANIC_DEBUG is not set: five pieces, Chinese when `meta.lang`
// asks for it (platform::is_chinese), English otherwise.
std::string user_message(const CrashMeta& meta, std::string_view failure_text,
                         std::string_view path_text);

}  // namespace vant_panic
