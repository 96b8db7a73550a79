// FrameScanner: the upgrade's answer, then frame headers and payloads, and the refusal of a frame
// over the limit as soon as its length is known.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config.hpp"
#include "frame_limit.hpp"

namespace {

using pelmar::FrameScanner;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kLimit = 1000;  // small, so that test frames stay small
const std::uint64_t kBridgeLimit = pelmar::Config{}.max_frame_bytes;            // the bridge's own
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::int64_t>::max();  // 2^63 - 1

constexpr std::string_view kAnswer =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "\r\n";

// How a payload length is written: in the 7-bit field, or after 126 (16 bits) or 127 (64 bits).
enum class Enc { Bits7, Bits16, Bits64 };

unsigned extended_bytes(Enc e) { return e == Enc::Bits7 ? 0 : e == Enc::Bits16 ? 2 : 8; }

Bytes answer() { return Bytes(kAnswer.begin(), kAnswer.end()); }

// A frame's header: FIN and opcode (a final binary frame unless given), mask bit and length
// field, extended length, masking key.
Bytes header(std::uint64_t len, Enc enc, bool masked, std::uint8_t first = 0x82) {
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  Bytes h{first};
  if (enc == Enc::Bits7) h.push_back(mask_bit | static_cast<std::uint8_t>(len));
  if (enc == Enc::Bits16) h.push_back(mask_bit | 126);
  if (enc == Enc::Bits64) h.push_back(mask_bit | 127);
  for (unsigned i = extended_bytes(enc); i > 0; --i) {
    h.push_back(static_cast<std::uint8_t>(len >> (8 * (i - 1))));
  }
  if (masked) h.insert(h.end(), {0x37, 0xFA, 0x21, 0x3D});
  return h;
}

// Payload bytes that look like frame headers: copies of the header of a frame of 2^64 - 1 bytes,
// so that a scanner that takes payload for a header soon finds a frame over the limit.
Bytes lures(std::uint64_t n) {
  const Bytes lure = header(std::numeric_limits<std::uint64_t>::max(), Enc::Bits64, true);
  Bytes out;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(lure[i % lure.size()]);
  return out;
}

Bytes frame(std::uint64_t len, Enc enc, bool masked, std::uint8_t first = 0x82) {
  Bytes f = header(len, enc, masked, first);
  const Bytes payload = lures(len);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds `stream` in pieces of `chunk` bytes. The end of the first piece that feed refused.
std::optional<std::size_t> refused_after(const Bytes& stream, std::size_t chunk,
                                         std::uint64_t limit = kLimit) {
  FrameScanner s(limit);
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    const std::size_t n = std::min(chunk, stream.size() - at);
    if (!s.feed(stream.data() + at, n)) return at + n;
  }
  return std::nullopt;
}

// Feeds `stream` one byte at a time and expects the refusal from one of the length bytes of the
// header that starts at `start`: not before its 7-bit length, not after its extended length.
void expect_refused_by_length(const Bytes& stream, std::size_t start, Enc enc,
                              std::uint64_t limit) {
  const auto at = refused_after(stream, 1, limit);
  ASSERT_TRUE(at.has_value());
  EXPECT_GE(*at, start + 2);
  EXPECT_LE(*at, start + 2 + extended_bytes(enc));
}

struct LengthCase {
  std::uint64_t limit;
  std::uint64_t len;
  Enc enc;
  bool masked;
  bool over;
};

TEST(FrameScanner, RefusesExactlyTheFramesOverTheLimitInEveryEncoding) {
  const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  const LengthCase cases[] = {
      {kLimit, 0, Enc::Bits7, false, false},
      {kLimit, 0, Enc::Bits7, true, false},  // a key and no payload
      {kLimit, 125, Enc::Bits7, true, false},
      {kLimit, 126, Enc::Bits16, false, false},
      {kLimit, 5, Enc::Bits16, false, false},  // longer encodings than needed count the same
      {kLimit, 999, Enc::Bits16, true, false},
      {kLimit, 1000, Enc::Bits16, false, false},
      {kLimit, 1000, Enc::Bits64, true, false},
      {kLimit, 1001, Enc::Bits16, false, true},
      {kLimit, 1001, Enc::Bits16, true, true},
      {kLimit, 1001, Enc::Bits64, false, true},
      {kLimit, 0x0100, Enc::Bits16, false, false},  // big-endian: 256, not 1
      {kLimit, 0xFFFF, Enc::Bits16, true, true},
      {kLimit, 0x10000, Enc::Bits64, false, true},
      {kLimit, 0x0100000000000000, Enc::Bits64, false, true},  // only the top byte set
      {kLimit, kMaxLength, Enc::Bits64, true, true},
      {kLimit, max64, Enc::Bits64, false, true},  // top bit set, which RFC 6455 forbids
      {0, 0, Enc::Bits7, false, false},
      {0, 1, Enc::Bits7, false, true},
      {125, 125, Enc::Bits7, false, false},
      {125, 126, Enc::Bits16, false, true},
      {0xFFFF, 0xFFFF, Enc::Bits16, true, false},
      {0xFFFF, 0x10000, Enc::Bits64, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "limit " << c.limit << ", length " << c.len << " in " << extended_bytes(c.enc)
                 << " extended bytes, masked " << c.masked);
    const Bytes head = answer();
    if (c.over) {
      const Bytes stream = head + header(c.len, c.enc, c.masked);
      expect_refused_by_length(stream, head.size(), c.enc, c.limit);
      EXPECT_EQ(refused_after(stream, stream.size(), c.limit), stream.size());
    } else {
      // The whole frame passes and leaves the scanner at the next header: that of a frame one
      // byte over the limit, refused from its length.
      const Bytes accepted = head + frame(c.len, c.enc, c.masked);
      const Bytes stream = accepted + header(c.limit + 1, Enc::Bits64, false);
      EXPECT_EQ(refused_after(accepted, 1, c.limit), std::nullopt);
      expect_refused_by_length(stream, accepted.size(), Enc::Bits64, c.limit);
      EXPECT_EQ(refused_after(stream, stream.size(), c.limit), stream.size());
    }
  }
}

TEST(FrameScanner, BridgeLimitRefusesFromTheHeaderAlone) {
  ASSERT_EQ(kBridgeLimit, 16u << 20);
  const Bytes ok_header = answer() + header(kBridgeLimit, Enc::Bits64, false);
  FrameScanner s(kBridgeLimit);
  ASSERT_TRUE(s.feed(ok_header.data(), ok_header.size()));
  // 16 MiB of payload in 64 KiB reads, lures included, then the frames over the limit.
  const Bytes piece = lures(64 * 1024);
  for (std::uint64_t fed = 0; fed < kBridgeLimit; fed += piece.size()) {
    ASSERT_TRUE(s.feed(piece.data(), piece.size())) << "after " << fed << " payload bytes";
  }
  EXPECT_FALSE(s.in_handshake());

  for (const std::uint64_t len : {kBridgeLimit + 1, kMaxLength}) {
    SCOPED_TRACE(len);
    FrameScanner after_ok = s;
    const Bytes over = header(len, Enc::Bits64, true);
    // Nothing of the payload is needed: the header up to its length decides.
    EXPECT_FALSE(after_ok.feed(over.data(), 10));
  }
}

// Frames of each encoding and kind, masked and not, with lures in their payloads, then a frame
// whose length (16 bits) is one over the limit and a little of its payload.
Bytes many_frames() {
  const struct {
    std::uint8_t first;  // FIN, reserved bits, opcode
    std::uint64_t len;
    Enc enc;
  } frames[] = {
      {0x82, 0, Enc::Bits7},    {0x01, 17, Enc::Bits7}, {0x80, 125, Enc::Bits7},
      {0x89, 126, Enc::Bits16}, {0x8A, 3, Enc::Bits16}, {0x00, kLimit, Enc::Bits64},
      {0xF2, 0, Enc::Bits64},   {0x88, 2, Enc::Bits7},  {0xFF, 200, Enc::Bits16},
  };
  Bytes s = answer();
  for (const bool masked : {false, true}) {
    for (const auto& f : frames) s = s + frame(f.len, f.enc, masked, f.first);
  }
  return s + header(kLimit + 1, Enc::Bits16, true) + Bytes(20, 0xFF);
}

TEST(FrameScanner, EverySplitOfTheStreamAgreesWithOneFeed) {
  const Bytes stream = many_frames();
  // The refused frame's header (8 bytes with its key) and 20 payload bytes end the stream; its
  // 16-bit length is over the limit only with its last byte.
  const std::size_t decided = stream.size() - 20 - 8 + 4;
  ASSERT_EQ(refused_after(stream, 1), decided);

  // Equal pieces of every size: the piece that holds the deciding byte is the refused one.
  for (std::size_t chunk = 2; chunk <= stream.size(); ++chunk) {
    const std::size_t end = std::min((decided + chunk - 1) / chunk * chunk, stream.size());
    EXPECT_EQ(refused_after(stream, chunk), end) << "pieces of " << chunk;
  }
  // Two pieces, split at every byte.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    FrameScanner s(kLimit);
    EXPECT_EQ(s.feed(stream.data(), split), split < decided) << "split at " << split;
    EXPECT_FALSE(s.feed(stream.data() + split, stream.size() - split)) << "split at " << split;
  }
}

TEST(FrameScanner, HandshakeReadStopsAtTheEndOfTheAnswer) {
  // A frame over the limit right behind the answer, refused with the stream's last byte.
  const Bytes stream = answer() + header(kLimit + 1, Enc::Bits16, false);
  const std::uint8_t* p = stream.data();
  const std::size_t n = stream.size();
  const std::size_t end = kAnswer.size();
  // Two reads split at every byte, each fed as FrameLimitedStream does: the answer's part, then
  // the rest of the read as frames.
  for (std::size_t split = 0; split <= n; ++split) {
    SCOPED_TRACE(testing::Message() << "split at " << split);
    FrameScanner s(kLimit);
    const std::size_t first = s.feed_handshake(p, split);
    EXPECT_EQ(first, std::min(split, end));
    EXPECT_EQ(s.in_handshake(), split < end);
    EXPECT_EQ(s.feed(p + first, split - first), split < n);
    const std::size_t second = s.feed_handshake(p + split, n - split);
    EXPECT_EQ(second, split < end ? end - split : 0);
    EXPECT_FALSE(s.in_handshake());
    EXPECT_FALSE(s.feed(p + split + second, n - split - second));
  }
}

TEST(FrameScanner, AnswerEndsOnlyAtTheFirstEmptyLine) {
  // Line ends that are not an empty line leave the handshake going, in one read or bytewise.
  const std::string_view not_ends[] = {"\r\n\r", "\n\r\n", "\r\n\n", "\n\n", "\r\r\n\r"};
  for (const std::string_view tail : not_ends) {
    const Bytes text = Bytes(kAnswer.begin(), kAnswer.end() - 4) + Bytes(tail.begin(), tail.end());
    FrameScanner whole(kLimit);
    FrameScanner bytewise(kLimit);
    EXPECT_EQ(whole.feed_handshake(text.data(), text.size()), text.size());
    for (const std::uint8_t& b : text) EXPECT_EQ(bytewise.feed_handshake(&b, 1), 1u);
    EXPECT_TRUE(whole.in_handshake()) << testing::PrintToString(tail);
    EXPECT_TRUE(bytewise.in_handshake()) << testing::PrintToString(tail);
  }
  // Header-like bytes inside the answer are text, and a second empty line is a frame's bytes.
  Bytes s = Bytes(kAnswer.begin(), kAnswer.end() - 2) + header(kMaxLength, Enc::Bits64, true);
  s = s + Bytes{'\r', '\n', '\r', '\n'} + Bytes{'\r', '\n', '\r', '\n'};
  FrameScanner scanner(kLimit);
  EXPECT_EQ(scanner.feed_handshake(s.data(), s.size()), s.size() - 4);
  // "\r\n" read as a header: opcode 0x0D, a 10-byte payload.
  EXPECT_TRUE(scanner.feed(s.data() + s.size() - 4, 4));
}

TEST(FrameScanner, CountsThePayloadOfBinaryMessagesOnly) {
  const struct {
    const char* what;
    std::vector<Bytes> frames;
    std::uint64_t binary;
  } cases[] = {
      {"binary", {frame(300, Enc::Bits16, false)}, 300},
      {"masked binary: the key is not payload", {frame(7, Enc::Bits7, true)}, 7},
      {"text", {frame(300, Enc::Bits16, false, 0x81)}, 0},
      {"ping, pong and close",
       {frame(4, Enc::Bits7, false, 0x89), frame(4, Enc::Bits7, false, 0x8A),
        frame(2, Enc::Bits7, false, 0x88)},
       0},
      {"binary in fragments, a ping between them",
       {frame(5, Enc::Bits7, false, 0x02), frame(3, Enc::Bits7, false, 0x89),
        frame(4, Enc::Bits7, false, 0x00), frame(6, Enc::Bits7, false, 0x80)},
       15},
      {"text in fragments, a pong between them",
       {frame(5, Enc::Bits7, false, 0x01), frame(3, Enc::Bits7, false, 0x8A),
        frame(4, Enc::Bits7, false, 0x80)},
       0},
      {"text, then binary in fragments, then text",
       {frame(9, Enc::Bits7, false, 0x81), frame(3, Enc::Bits7, false, 0x02),
        frame(2, Enc::Bits7, false, 0x80), frame(8, Enc::Bits7, false, 0x81)},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes stream = answer();
    for (const Bytes& f : c.frames) stream = stream + f;
    FrameScanner whole(kLimit);
    ASSERT_TRUE(whole.feed(stream.data(), stream.size()));
    EXPECT_EQ(whole.binary_payload(), c.binary);
    FrameScanner bytewise(kLimit);
    for (const std::uint8_t& b : stream) ASSERT_TRUE(bytewise.feed(&b, 1));
    EXPECT_EQ(bytewise.binary_payload(), c.binary);
  }
}

TEST(FrameScanner, CountsABinaryFrameWhileItArrives) {
  // A frame that takes long to arrive shows progress with every piece of its payload.
  const Bytes stream = answer() + frame(kLimit, Enc::Bits16, false);
  const std::size_t payload_start = stream.size() - kLimit;
  FrameScanner s(kLimit);
  ASSERT_TRUE(s.feed(stream.data(), payload_start));
  EXPECT_EQ(s.binary_payload(), 0u);
  for (std::size_t at = payload_start; at < stream.size(); at += 100) {
    const std::size_t n = std::min<std::size_t>(100, stream.size() - at);
    ASSERT_TRUE(s.feed(stream.data() + at, n));
    EXPECT_EQ(s.binary_payload(), at + n - payload_start);
  }
}

TEST(FrameScanner, RefusalIsSticky) {
  const Bytes stream = answer() + header(kLimit + 1, Enc::Bits16, false);
  const Bytes small = frame(1, Enc::Bits7, false);
  FrameScanner s(kLimit);
  EXPECT_TRUE(s.feed(stream.data(), 0));
  ASSERT_FALSE(s.feed(stream.data(), stream.size()));
  EXPECT_FALSE(s.feed(small.data(), small.size()));
  EXPECT_FALSE(s.feed(small.data(), 0));
  EXPECT_FALSE(s.in_handshake());
  EXPECT_EQ(s.feed_handshake(stream.data(), stream.size()), 0u);
  EXPECT_FALSE(s.feed(small.data(), small.size()));
}

}  // namespace
