// The C library's character set for log4cxx's transcoding of log messages.
#include "platform/log_text.hpp"

#include <clocale>

namespace platform {

bool keep_utf8_in_log_lines() {
  // log4cxx decodes a message by nl_langinfo(CODESET): UTF-8 under C.UTF-8, so it copies the
  // bytes as they are.
  return std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
}

}  // namespace platform
