// The crash reporter: installation of the process-wide crash handler.
#pragma once

#include <functional>
#include <string>

namespace vant_panic {

// What the crash handler knows of the program, captured once at installation.
struct CrashMeta {
  std::string name;     // program name
  std::string version;  // program version
  std::string lang;     // the language text chosen at start-up (LANG, or "en")
};

inline constexpr const char* kProgramName = "pelmar_bridge";
inline constexpr const char* kProgramVersion = "3.2.0";

// Installs the crash handler for the rest of the process. `select_language` is called first: it
// sets the display locale, prints the language line and returns the language text.
void install_crash_handler(const std::function<std::string()>& select_language);

// The metadata captured by install_crash_handler (empty before it).
const CrashMeta& crash_meta();

}  // namespace vant_panic
