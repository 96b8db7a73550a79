// Log lines that carry UTF-8 text unchanged through rosconsole's log4cxx backend.
#pragma once

namespace platform {

// Makes the log lines keep their non-ASCII bytes, on the console and in /rosout. log4cxx takes
// each message through the character set of the C library's LC_CTYPE, which is ASCII in the "C"
// locale every program starts in, so that each byte above 0x7F became '?'. This sets LC_CTYPE
// alone to C.UTF-8 (whatever LANG and LC_* say); number formats, messages and collation stay
// "C". Call it at the start of main(), before any other thread starts (setlocale is not
// thread-safe) and before the first log line. Returns false when the C library has no C.UTF-8
// locale, in which case nothing changed.
bool keep_utf8_in_log_lines();

}  // namespace platform
