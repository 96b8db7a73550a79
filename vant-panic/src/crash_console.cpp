// The crash console stream: escape stripping.
#include "vant_panic/crash_console.hpp"

#include <cerrno>

namespace vant_panic {

std::string EscapeStripper::filter(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::Text:
        if (c == 0x1B) {
          state_ = State::Escape;
        } else {
          out.push_back(ch);
        }
        break;
      case State::Escape:  // ESC [ starts CSI, ESC ] starts OSC, anything else ends a 2-byte one
        state_ = c == '[' ? State::Csi : c == ']' ? State::Osc : State::Text;
        break;
      case State::Csi:  // parameters and intermediates until a final byte
        if (c >= 0x40 && c <= 0x7E) state_ = State::Text;
        break;
      case State::Osc:  // until BEL or ESC backslash
        if (c == 0x07) state_ = State::Text;
        if (c == 0x1B) state_ = State::OscEscape;
        break;
      case State::OscEscape:
        state_ = c == '\\' ? State::Text : State::Osc;
        break;
    }
  }
  return out;
}

bool CrashStream::write(std::string_view text) {
  if (error_ != 0) return false;
  const std::string filtered = keep_escapes_ ? std::string(text) : stripper_.filter(text);
  errno = 0;
  if (std::fwrite(filtered.data(), 1, filtered.size(), out_) != filtered.size() ||
      std::fflush(out_) != 0) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

}  // namespace vant_panic
