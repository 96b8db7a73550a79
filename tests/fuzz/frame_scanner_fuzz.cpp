// libFuzzer target: FrameScanner against a reference that parses the whole server stream at once.
// The input makes the stream (an upgrade answer, then frames of any length in each encoding) and
// the sizes of the reads that deliver it. The scanner refuses at a byte between the first one from
// which a frame is known to be over the limit and the last byte of that frame's length; fed in
// the input's reads, it refuses the read that holds that byte and every read after it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "frame_limit.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxStream = 128 * 1024;  // bytes of stream built from one input
constexpr std::size_t kMaxReads = 32;           // read sizes taken from the input's end

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
constexpr std::array<std::uint64_t, 10> kLimits = {
    0, 1, 125, 126, 1000, 0xFFFF, 0x10000, 16 * 1024 * 1024, (1ull << 63) - 1, kNoLimit};

void check(bool ok) {
  if (!ok) std::abort();
}

// The input, read from the front (the stream) and from the back (the read sizes).
struct Input {
  const std::uint8_t* p;
  std::size_t n;

  std::uint8_t front() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint8_t back() {
    if (n == 0) return 0;
    return p[--n];
  }
  // `bytes` bytes from the front, big-endian.
  std::uint64_t front_value(unsigned bytes) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | front();
    return v;
  }
};

// What the whole stream says: where the answer ends, where the payloads before the first frame
// over the limit lie and, for that frame, the first byte from which its length is known to be
// over and the last byte of its length.
struct Reference {
  std::size_t answer_end = std::numeric_limits<std::size_t>::max();
  std::vector<std::pair<std::size_t, std::size_t>> payloads;  // [begin, end), none empty
  std::optional<std::size_t> earliest;
  std::size_t latest = 0;
};

Reference reference(const Bytes& s, std::uint64_t limit) {
  Reference r;
  constexpr std::string_view kEmptyLine = "\r\n\r\n";
  const auto end = std::search(s.begin(), s.end(), kEmptyLine.begin(), kEmptyLine.end());
  if (end == s.end()) return r;
  r.answer_end = static_cast<std::size_t>(end - s.begin()) + kEmptyLine.size();

  std::size_t pos = r.answer_end;  // a frame's first byte
  while (pos + 2 <= s.size()) {
    const unsigned len7 = s[pos + 1] & 0x7F;
    const unsigned ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const bool masked = (s[pos + 1] & 0x80) != 0;
    r.latest = pos + 1 + ext;
    if (ext == 0 && len7 > limit) {
      r.earliest = pos + 1;
      return r;
    }
    std::uint64_t len = ext == 0 ? len7 : 0;
    for (unsigned k = 1; k <= ext; ++k) {
      const std::size_t at = pos + 1 + k;
      if (at >= s.size()) return r;  // the stream ends inside the length
      len = (len << 8) | s[at];
      // Over whatever the bytes still to come: len * 256^rest > limit.
      if (len > (limit >> (8 * (ext - k)))) {
        r.earliest = at;
        return r;
      }
    }
    const std::size_t payload = pos + 2 + ext + (masked ? 4 : 0);
    if (payload >= s.size()) return r;
    const std::size_t end =
        payload + static_cast<std::size_t>(std::min<std::uint64_t>(len, s.size() - payload));
    if (end > payload) r.payloads.emplace_back(payload, end);
    if (len > s.size() - payload) return r;  // the stream ends inside this payload
    pos = end;
  }
  return r;
}

void append_header(Bytes& s, std::uint8_t first, std::uint64_t len, unsigned ext, bool masked) {
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  s.push_back(first);
  s.push_back(mask_bit | static_cast<std::uint8_t>(ext == 0 ? len : ext == 2 ? 126 : 127));
  for (unsigned i = ext; i > 0; --i) s.push_back(static_cast<std::uint8_t>(len >> (8 * (i - 1))));
  if (masked) s.insert(s.end(), {0x12, 0x34, 0x56, 0x78});
}

// The upgrade's answer and then frames, as the input describes them.
Bytes build_stream(Input& in, std::uint64_t limit, const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kStatus = "HTTP/1.1 101 Switching Protocols\r\n";
  Bytes s(kStatus.begin(), kStatus.end());
  // Header text with many line ends, which may end the answer early.
  const unsigned text = in.front() % 64;
  for (unsigned i = 0; i < text; ++i) {
    const std::uint8_t b = in.front();
    s.push_back((b & 0x80) != 0 ? "\r\n:"[b % 3] : b);
  }
  s.insert(s.end(), {'\r', '\n', '\r', '\n'});

  while (in.n > 0 && s.size() < kMaxStream) {
    const std::uint8_t how = in.front();
    const std::uint8_t first = in.front();
    std::uint64_t len = 0;
    switch (how & 3) {
      case 0:
        len = in.front() % 126;
        break;
      case 1:
        len = in.front_value(2);
        break;
      case 2: {  // within 3 of the limit
        const int delta = static_cast<std::int8_t>(in.front()) % 4;
        len = delta < 0 ? limit - std::min<std::uint64_t>(limit, -delta)
                        : limit + std::min<std::uint64_t>(kNoLimit - limit, delta);
        break;
      }
      default:
        len = in.front_value(8);
        break;
    }
    // The shortest encoding, or a longer one than needed.
    unsigned ext = len < 126 ? 0 : len <= 0xFFFF ? 2 : 8;
    if ((how & 4) != 0 && ext == 0) ext = 2;
    if ((how & 8) != 0) ext = 8;
    append_header(s, first, len, ext, (how & 0x10) != 0);
    // Payload: 0xFF, which read as a header announces a huge masked frame, or the input again.
    const std::size_t room = kMaxStream - std::min(kMaxStream, s.size());
    const auto payload = static_cast<std::size_t>(std::min<std::uint64_t>(len, room));
    if ((how & 0x20) != 0 && size > 0) {
      for (std::size_t left = payload; left > 0;) {
        const std::size_t k = std::min(left, size);
        s.insert(s.end(), data, data + k);
        left -= k;
      }
    } else {
      s.resize(s.size() + payload, 0xFF);
    }
    if (payload < len) break;  // the stream ends inside this payload
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  const std::uint8_t mode = in.front();
  const unsigned limit_pick = mode & 0x0F;
  const bool handshake_reads = (mode & 0x10) != 0;  // feed_handshake first, as the stream does
  const unsigned trim = mode >> 5;                  // bytes cut from the stream's end
  const std::uint64_t limit = limit_pick < kLimits.size() ? kLimits[limit_pick] : in.front_value(8);

  std::vector<std::uint8_t> read_sizes(in.front() % kMaxReads);
  for (auto& r : read_sizes) r = in.back();

  Bytes s = build_stream(in, limit, data, size);
  s.resize(s.size() - std::min<std::size_t>(s.size(), trim));
  const Reference ref = reference(s, limit);

  // One byte at a time, each payload at once: the refusal comes with a byte between the earliest
  // and the latest. (A refused payload counts as refused at its last byte: a failure either way.)
  std::optional<std::size_t> decided;
  {
    pelmar::FrameScanner scanner(limit);
    auto payload = ref.payloads.begin();
    for (std::size_t i = 0; i < s.size() && !decided;) {
      std::size_t n = 1;
      if (payload != ref.payloads.end() && payload->first == i) n = (payload++)->second - i;
      const bool ok = scanner.feed(&s[i], n);
      i += n;
      check(scanner.in_handshake() == (i < ref.answer_end));
      if (!ok) decided = i - 1;
    }
  }
  if (decided) {
    check(ref.earliest.has_value() && *ref.earliest <= *decided && *decided <= ref.latest);
  } else {
    check(!ref.earliest.has_value() || ref.latest >= s.size());
  }

  // In the input's reads: refused from the read that holds the deciding byte on, never before.
  pelmar::FrameScanner scanner(limit);
  std::size_t at = 0;
  std::size_t next_read = 0;
  while (at < s.size()) {
    std::size_t n = s.size() - at;  // the rest once the sizes run out
    if (next_read < read_sizes.size()) {
      const std::uint8_t r = read_sizes[next_read++];
      n = std::min<std::size_t>(n, r < 0xF0 ? r : static_cast<std::size_t>(r - 0xEF) * 4096);
    }
    const std::uint8_t* p = s.data() + at;
    std::size_t taken = 0;
    if (handshake_reads) {
      taken = scanner.feed_handshake(p, n);
      check(taken == (at < ref.answer_end ? std::min(n, ref.answer_end - at) : 0));
    }
    const bool ok = scanner.feed(p + taken, n - taken);
    at += n;
    check(ok == !(decided && *decided < at));
    check(scanner.in_handshake() == (at < ref.answer_end));
  }
  return 0;
}
