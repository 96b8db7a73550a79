// The frame scanner behind FrameLimitedStream.
#include "frame_limit.hpp"

#include <algorithm>

namespace pelmar {

namespace {
constexpr std::uint32_t kEmptyLine = 0x0D0A0D0A;  // "\r\n\r\n" ends the HTTP response
}  // namespace

std::size_t FrameScanner::feed_handshake(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && state_ == State::HttpHeader) {
    http_tail_ = (http_tail_ << 8) | p[i++];
    if (http_tail_ == kEmptyLine) state_ = State::FrameStart;
  }
  return i;
}

bool FrameScanner::feed(const std::uint8_t* p, std::size_t n) {
  // Where a frame goes once its length is known, and once its masking key is read.
  auto after_mask = [this] { return payload_left_ > 0 ? State::Payload : State::FrameStart; };
  auto after_length = [&] {
    if (payload_left_ > max_frame_) return State::Refused;
    return mask_bytes_ > 0 ? State::Mask : after_mask();
  };

  std::size_t i = 0;
  while (i < n && state_ != State::Refused) {
    switch (state_) {
      case State::HttpHeader:
        i += feed_handshake(p + i, n - i);
        break;
      case State::FrameStart: {  // FIN, reserved bits and opcode
        // Control frames (opcode 8 and up) may come between the frames of a data message; a
        // continuation frame (0) carries on the message under way.
        const unsigned opcode = p[i++] & 0x0F;
        if (opcode >= 8) {
          binary_frame_ = false;
        } else {
          if (opcode != 0) binary_message_ = opcode == 2;
          binary_frame_ = binary_message_;
        }
        state_ = State::Length;
        break;
      }
      case State::Length: {
        const std::uint8_t b = p[i++];
        const unsigned len7 = b & 0x7F;
        mask_bytes_ = (b & 0x80) != 0 ? 4 : 0;
        payload_left_ = len7 < 126 ? len7 : 0;
        length_bytes_ = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        state_ = length_bytes_ > 0 ? State::ExtendedLength : after_length();
        break;
      }
      case State::ExtendedLength:
        // Refused as soon as the bytes read so far exceed the limit: before the whole length.
        payload_left_ = (payload_left_ << 8) | p[i++];
        if (payload_left_ > max_frame_) {
          state_ = State::Refused;
        } else if (--length_bytes_ == 0) {
          state_ = after_length();
        }
        break;
      case State::Mask:
        ++i;
        if (--mask_bytes_ == 0) state_ = after_mask();
        break;
      case State::Payload: {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n - i));
        i += k;
        payload_left_ -= k;
        if (binary_frame_) binary_payload_ += k;
        if (payload_left_ == 0) state_ = State::FrameStart;
        break;
      }
      case State::Refused:
        break;
    }
  }
  return state_ != State::Refused;
}

}  // namespace pelmar
