// UTF-8 validation, environment reads and the quoted debug form of strings.
#include "platform/text.hpp"

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid.
std::size_t utf8_sequence_length(const unsigned char* s, std::size_t n) {
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms. They fall into the else branch
  // together with continuation bytes and 0xF5 and above.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Only the second byte has a narrowed range. The check n < len rejects a sequence cut off by the
  // end of the input; callers always pass n >= 1.
  if (n < len || s[1] < lo || s[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (s[k] < 0x80 || s[k] > 0xBF) return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence_length(s + i, bytes.size() - i);
    // A single invalid sequence rejects the whole input. An empty input is valid.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence_length(s + i, bytes.size() - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Each bad byte becomes one U+FFFD and scanning resumes at the next byte. So a truncated E2
      // 82 becomes two replacement characters.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::optional<std::string> EnvVar::text() const {
  // A NotUtf8 value reads as absent here, although its raw bytes are kept in value.
  if (state == State::Text) return value;
  return std::nullopt;
}

EnvVar env_var(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return {};
  EnvVar v;
  v.value = raw;
  // The raw bytes are kept either way. Only the state records whether they are valid UTF-8.
  v.state = is_valid_utf8(v.value) ? EnvVar::State::Text : EnvVar::State::NotUtf8;
  return v;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace platform
