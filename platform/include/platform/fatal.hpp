// The process-wide fatal-error hook: every failure the bridge cannot go on from ends here.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace platform {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// For compilers whose standard library lacks std::source_location (clang 14 with libstdc++ 12,
// used for fuzzing): the same interface from the builtins both compilers have.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

// What a fatal error hands to the hook: its message when it has one, and where it was raised.
struct Failure {
  std::optional<std::string> message;  // nothing when the payload is not text
  std::string file;
  unsigned line = 0;
};

// A hook never returns: it ends the process.
using FatalHook = void (*)(const Failure&);

// Replaces the hook for the rest of the process. Before any hook is set, a fatal error is
// written to standard error and the process ends with status 101.
void set_fatal_hook(FatalHook hook);

// Raises a fatal error with a text message at the caller's source location.
[[noreturn]] void fatal(std::string_view message,
                        SourceLocation where = SourceLocation::current());

// Raises a fatal error whose payload is not text (an exception of unknown type, say).
[[noreturn]] void fatal_unknown(SourceLocation where = SourceLocation::current());

// Raises a fatal error for `error`: its what() text for a std::exception, no text otherwise.
[[noreturn]] void fatal_exception(std::exception_ptr error,
                                  SourceLocation where = SourceLocation::current());

// The completion handler of every co_spawn: an exception that escapes the coroutine is fatal,
// reported where the handler was made.
struct FatalOnException {
  SourceLocation where = SourceLocation::current();
  template <class... Result>
  void operator()(std::exception_ptr error, Result&&...) const {
    if (error) fatal_exception(error, where);
  }
};

// Raises a fatal error with `message` when `condition` does not hold.
inline void expect(bool condition, std::string_view message,
                   SourceLocation where = SourceLocation::current()) {
  if (!condition) fatal(message, where);
}

// Routes exceptions that escape any thread to the fatal-error hook: std::terminate reports the
// exception's what() text, or no text for an exception of another type.
void route_terminate_to_fatal();

// The symbol every fatal error passes through on its way to the hook. A call stack captured by
// the hook starts here, leaving out the handling machinery above it.
inline constexpr const char* kFatalEntrySymbol = "platform_raise_fatal";

// Exit status of a fatal error raised before the crash handler is installed.
inline constexpr int kEarlyFatalStatus = 101;

}  // namespace platform
