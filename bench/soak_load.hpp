// The soak run's load, shared by its two ends (soak_ws.cpp, soak_ros.cpp): the send schedule, the
// message form every byte of which the receiver checks, and the per-window accounting.
//
// Schedule: each second of the run carries 1,001 messages: 1,000 "small" ones, one per
// millisecond, of 64 B to 64 KiB (log-uniform, drawn from the sequence number and the
// direction's fixed seed), and one "large" one of 1 MiB, sent at 500 ms. Message `seq` has one
// fixed send time, start + slot(seq).offset_ns: an absolute schedule that never drifts.
//
// Form (native byte order: both ends run on this machine):
//   [0, 8)   sequence number (kProbe for a probe)
//   [8, 16)  scheduled send time (start + the slot's offset), CLOCK_MONOTONIC ns
//   [16, 24) actual send time, taken just before the write or the publish
//   [24, 32) size of the whole message
//   [32, 40) check word of the four fields above and the direction's seed
//   [40, n)  bytes derived from the sequence number and the seed alone
#pragma once

#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace soak {

constexpr std::uint64_t kProbe = ~std::uint64_t{0};
constexpr std::size_t kHeader = 40;
constexpr std::uint64_t kSmallMin = 64;
constexpr std::uint64_t kSmallMax = 64 * 1024;
constexpr std::uint64_t kLarge = 1024 * 1024;
constexpr std::uint64_t kPerSecond = 1001;  // 1,000 small and one large
constexpr std::uint64_t kLargeIndex = 500;  // its place in the second, sent at 500 ms
constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kWindow = 10 * kSecond;

// Seeds of the two directions: the same sizes every run, different ones each way.
constexpr std::uint64_t kSeedUp = 0x5eed'0001'7570'0000ull;
constexpr std::uint64_t kSeedDown = 0x5eed'0002'646f'776eull;

inline std::uint64_t mono_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * kSecond + static_cast<std::uint64_t>(ts.tv_nsec);
}

// splitmix64's finaliser: every input bit moves every output bit.
inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

struct Slot {
  std::uint64_t offset_ns = 0;  // from the run's start
  std::uint64_t size = 0;
  bool large = false;
};

inline Slot slot(std::uint64_t seq, std::uint64_t seed) {
  const std::uint64_t second = seq / kPerSecond, i = seq % kPerSecond;
  Slot s;
  if (i == kLargeIndex) {
    s.offset_ns = second * kSecond + kLargeIndex * 1'000'000;
    s.size = kLarge;
    s.large = true;
    return s;
  }
  const std::uint64_t ms = i < kLargeIndex ? i : i - 1;
  s.offset_ns = second * kSecond + ms * 1'000'000;
  // Log-uniform: 64 * 1024^u, u uniform in [0, 1) from 53 bits of the hash.
  const double u = static_cast<double>(mix(seed ^ mix(seq)) >> 11) * 0x1p-53;
  s.size = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::llround(
                                         static_cast<double>(kSmallMin) * std::exp2(10.0 * u))),
                                     kSmallMin, kSmallMax);
  return s;
}

// Messages whose send time falls within the first `duration_ns` of the run.
inline std::uint64_t expected_count(std::uint64_t duration_ns) {
  const std::uint64_t whole = duration_ns / kSecond;
  std::uint64_t n = whole * kPerSecond;
  while (slot(n, 0).offset_ns < duration_ns) ++n;
  return n;
}

inline void put(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
inline std::uint64_t get(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t check_word(std::uint64_t seq, std::uint64_t due, std::uint64_t sent,
                                std::uint64_t size, std::uint64_t seed) {
  return mix(seq ^ mix(due ^ mix(sent ^ mix(size ^ mix(seed)))));
}

// The body of message `seq`: 8-byte words of a counter-based stream, the tail cut to size.
inline void fill_body(std::uint8_t* p, std::uint64_t size, std::uint64_t seq, std::uint64_t seed) {
  const std::uint64_t key = mix(seed ^ mix(seq ^ 0xb0d1ull));
  std::uint64_t k = 0, at = kHeader;
  for (; at + 8 <= size; at += 8) put(p + at, mix(key + k++));
  if (at < size) {
    std::uint8_t last[8];
    put(last, mix(key + k));
    std::memcpy(p + at, last, size - at);
  }
}

inline bool body_ok(const std::uint8_t* p, std::uint64_t size, std::uint64_t seq,
                    std::uint64_t seed) {
  const std::uint64_t key = mix(seed ^ mix(seq ^ 0xb0d1ull));
  std::uint64_t k = 0, at = kHeader;
  for (; at + 8 <= size; at += 8) {
    if (get(p + at) != mix(key + k++)) return false;
  }
  if (at < size) {
    std::uint8_t last[8];
    put(last, mix(key + k));
    if (std::memcmp(p + at, last, size - at) != 0) return false;
  }
  return true;
}

// Writes the header with `due`, the scheduled send time, and now; the body must be in place
// already (fill_body), so the stamp is the last thing before the send. Returns now.
inline std::uint64_t stamp(std::uint8_t* p, std::uint64_t seq, std::uint64_t size,
                           std::uint64_t seed, std::uint64_t due) {
  const std::uint64_t now = mono_ns();
  put(p, seq);
  put(p + 8, due);
  put(p + 16, now);
  put(p + 24, size);
  put(p + 32, check_word(seq, due, now, size, seed));
  return now;
}

// A probe: the header alone, due now.
inline void stamp_probe(std::uint8_t* p, std::uint64_t seed) {
  stamp(p, kProbe, kHeader, seed, mono_ns());
}

enum class Verdict { Ok, Probe, Corrupt };

struct Checked {
  Verdict verdict = Verdict::Corrupt;
  std::uint64_t seq = 0;
  std::uint64_t due_ns = 0;
  std::uint64_t sent_ns = 0;
  bool large = false;
};

// Checks a received message of `n` bytes against everything its sequence number implies: the
// header's check word, its size both as written and as scheduled, and every byte of the body.
inline Checked check(const std::uint8_t* p, std::size_t n, std::uint64_t seed) {
  Checked c;
  if (n < kHeader) return c;
  const std::uint64_t seq = get(p), due = get(p + 8), sent = get(p + 16), size = get(p + 24);
  if (get(p + 32) != check_word(seq, due, sent, size, seed) || size != n) return c;
  if (seq == kProbe) {
    c.verdict = n == kHeader ? Verdict::Probe : Verdict::Corrupt;
    return c;
  }
  const Slot s = slot(seq, seed);
  if (s.size != n || !body_ok(p, n, seq, seed)) return c;
  c.verdict = Verdict::Ok;
  c.seq = seq;
  c.due_ns = due;
  c.sent_ns = sent;
  c.large = s.large;
  return c;
}

// ---------------------------------------------------------------------------------------------
// Latency: the samples of one window (sorted when reported), and a histogram of the whole run
// with 1% wide bins from 1 µs up.

struct Percentiles {
  std::uint64_t n = 0;
  double p50 = 0, p95 = 0, p99 = 0, max = 0;  // µs
  std::string json() const {
    char b[160];
    std::snprintf(b, sizeof b,
                  "{\"n\": %" PRIu64
                  ", \"p50_us\": %.1f, \"p95_us\": %.1f, \"p99_us\": %.1f, "
                  "\"max_us\": %.1f}",
                  n, p50, p95, p99, max);
    return b;
  }
};

// The nearest-rank rule of bench/common.hpp's summaries.
inline Percentiles percentiles(std::vector<double>& us) {
  Percentiles p;
  p.n = us.size();
  if (us.empty()) return p;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(us.size() - 1) + 0.5);
    return us[std::min(i, us.size() - 1)];
  };
  p.p50 = at(0.5);
  p.p95 = at(0.95);
  p.p99 = at(0.99);
  p.max = us.back();
  return p;
}

class Histogram {
 public:
  Histogram() : bins_(kBins, 0) {}
  void add(double us) {
    ++n_;
    max_ = std::max(max_, us);
    const double v = std::max(us, 1.0);
    const auto i = static_cast<std::size_t>(std::log(v) / std::log(1.01));
    ++bins_[std::min(i, kBins - 1)];
  }
  // The upper edge of the bin holding the q-quantile: at most 1% above the true value.
  Percentiles percentiles() const {
    Percentiles p;
    p.n = n_;
    if (n_ == 0) return p;
    auto at = [&](double q) {
      const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(n_ - 1) + 0.5) + 1;
      std::uint64_t seen = 0;
      for (std::size_t i = 0; i < kBins; ++i) {
        seen += bins_[i];
        if (seen >= rank) return std::min(std::pow(1.01, static_cast<double>(i + 1)), max_);
      }
      return max_;
    };
    p.p50 = at(0.5);
    p.p95 = at(0.95);
    p.p99 = at(0.99);
    p.max = max_;
    return p;
  }

 private:
  static constexpr std::size_t kBins = 2000;  // 1.01^2000 µs: beyond 100 s
  std::vector<std::uint64_t> bins_;
  std::uint64_t n_ = 0;
  double max_ = 0;
};

// ---------------------------------------------------------------------------------------------
// One direction's receiver: order and loss over the whole run, counts and latency per window.
// Latency runs from the scheduled send time (what a user of a paced stream sees, a sender kept
// waiting by the bridge included); "write" latency from the actual send, that wait left out.

class Receiver {
 public:
  Receiver(std::uint64_t seed, std::uint64_t expected, std::uint64_t windows)
      : seed_(seed), expected_(expected), windows_(windows), seen_(expected, 0) {}

  // Returns false for a probe (which counts nowhere).
  bool on_message(const std::uint8_t* p, std::size_t n, std::uint64_t now) {
    const Checked c = check(p, n, seed_);
    if (c.verdict == Verdict::Probe) return false;
    if (c.verdict == Verdict::Corrupt || c.seq >= expected_) {
      ++w_.corrupted;
      ++corrupted_;
      return true;
    }
    w_.bytes += n;
    bytes_ += n;
    if (seen_[c.seq]) {
      ++w_.duplicates;
      ++duplicates_;
      return true;
    }
    seen_[c.seq] = 1;
    ++unique_;
    if (c.seq < next_) {
      ++w_.reordered;  // fills a gap that an earlier message left
      ++reordered_;
    } else {
      w_.gaps += c.seq - next_;
      next_ = c.seq + 1;
    }
    auto since = [now](std::uint64_t t) {
      return now > t ? static_cast<double>(now - t) / 1e3 : 0.0;
    };
    const double us = since(c.due_ns), write_us = since(c.sent_ns);
    if (c.large) {
      ++w_.large;
      w_.lat_large.push_back(us);
      all_large_.add(us);
      all_large_write_.add(write_us);
    } else {
      ++w_.small;
      w_.lat_small.push_back(us);
      w_.lat_small_write.push_back(write_us);
      all_small_.add(us);
      all_small_write_.add(write_us);
    }
    return true;
  }

  bool complete() const { return unique_ == expected_; }

  // The window's fields, then a fresh window. "gaps": numbers skipped when a later one came
  // (some may still come, as "reordered"); what never came is in totals()'s "lost_by_window".
  std::string take_window() {
    char b[256];
    std::snprintf(b, sizeof b,
                  "\"received\": %" PRIu64 ", \"small\": %" PRIu64 ", \"large\": %" PRIu64
                  ", \"bytes\": %" PRIu64 ", \"gaps\": %" PRIu64 ", \"reordered\": %" PRIu64
                  ", \"duplicates\": %" PRIu64 ", \"corrupted\": %" PRIu64,
                  w_.small + w_.large, w_.small, w_.large, w_.bytes, w_.gaps, w_.reordered,
                  w_.duplicates, w_.corrupted);
    std::string out = std::string(b) + ", \"lat_small\": " + percentiles(w_.lat_small).json() +
                      ", \"lat_large\": " + percentiles(w_.lat_large).json() +
                      ", \"lat_small_write\": " + percentiles(w_.lat_small_write).json();
    w_ = Window{};
    w_.lat_small.reserve(12'000);
    w_.lat_small_write.reserve(12'000);
    return out;
  }

  std::string totals() const {
    char b[320];
    std::snprintf(b, sizeof b,
                  "\"expected\": %" PRIu64 ", \"unique\": %" PRIu64 ", \"lost\": %" PRIu64
                  ", \"reordered\": %" PRIu64 ", \"duplicates\": %" PRIu64
                  ", \"corrupted\": %" PRIu64 ", \"bytes\": %" PRIu64,
                  expected_, unique_, expected_ - unique_, reordered_, duplicates_, corrupted_,
                  bytes_);
    return std::string(b) + ", \"lat_small\": " + all_small_.percentiles().json() +
           ", \"lat_large\": " + all_large_.percentiles().json() +
           ", \"lat_small_write\": " + all_small_write_.percentiles().json() +
           ", \"lat_large_write\": " + all_large_write_.percentiles().json() +
           ", \"lost_by_window\": " + lost_by_window();
  }

 private:
  struct Window {
    std::uint64_t small = 0, large = 0, bytes = 0, gaps = 0, reordered = 0, duplicates = 0,
                  corrupted = 0;
    std::vector<double> lat_small, lat_large, lat_small_write;
  };

  // The messages that never came, by the 10-s window of their scheduled send time.
  std::string lost_by_window() const {
    std::vector<std::uint64_t> lost(windows_, 0);
    for (std::uint64_t seq = 0; seq < expected_; ++seq) {
      if (seen_[seq]) continue;
      ++lost[std::min(slot(seq, seed_).offset_ns / kWindow, windows_ - 1)];
    }
    std::string out = "[";
    for (std::size_t i = 0; i < lost.size(); ++i) {
      out += (i ? ", " : "") + std::to_string(lost[i]);
    }
    return out + "]";
  }

  std::uint64_t seed_;
  std::uint64_t expected_;
  std::uint64_t windows_;
  std::vector<std::uint8_t> seen_;
  std::uint64_t next_ = 0;  // one past the highest sequence number seen
  std::uint64_t unique_ = 0, reordered_ = 0, duplicates_ = 0, corrupted_ = 0, bytes_ = 0;
  Window w_;
  Histogram all_small_, all_large_, all_small_write_, all_large_write_;
};

// One direction's sender: how far behind its schedule it ran, per window and over the run.
// `late`: from the slot's time to the write. `own`: the part not spent waiting for the previous
// write, from the slot's time or that write's end, whichever came later (the tool woken late,
// descheduled, filling the body): a busy machine, not the bridge.
class SenderStats {
 public:
  void on_sent(std::uint64_t size, std::uint64_t late_ns, std::uint64_t own_ns) {
    ++w_sent_;
    ++sent_;
    w_bytes_ += size;
    w_late_max_ = std::max(w_late_max_, late_ns);
    late_max_ = std::max(late_max_, late_ns);
    w_own_max_ = std::max(w_own_max_, own_ns);
    own_max_ = std::max(own_max_, own_ns);
    if (late_ns > 1'000'000) ++w_late_1ms_;
  }
  std::string take_window() {
    char b[240];
    std::snprintf(b, sizeof b,
                  "\"sent\": %" PRIu64 ", \"bytes\": %" PRIu64
                  ", \"late_max_us\": %.1f"
                  ", \"late_over_1ms\": %" PRIu64 ", \"own_late_max_us\": %.1f",
                  w_sent_, w_bytes_, static_cast<double>(w_late_max_) / 1e3, w_late_1ms_,
                  static_cast<double>(w_own_max_) / 1e3);
    w_sent_ = w_bytes_ = w_late_max_ = w_late_1ms_ = w_own_max_ = 0;
    return b;
  }
  // The totals' fields.
  std::string totals(std::uint64_t expected) const {
    char b[200];
    std::snprintf(b, sizeof b,
                  "\"expected\": %" PRIu64 ", \"sent\": %" PRIu64
                  ", \"late_max_us\": %.1f, \"own_late_max_us\": %.1f",
                  expected, sent_, static_cast<double>(late_max_) / 1e3,
                  static_cast<double>(own_max_) / 1e3);
    return b;
  }

 private:
  std::uint64_t w_sent_ = 0, w_bytes_ = 0, w_late_max_ = 0, w_late_1ms_ = 0, w_own_max_ = 0;
  std::uint64_t sent_ = 0, late_max_ = 0, own_max_ = 0;
};

// The lateness of a send at `now` of a message due at `due`, whose sender's previous write
// ended at `prev_done`: {late, own} as SenderStats takes them.
inline std::pair<std::uint64_t, std::uint64_t> lateness(std::uint64_t now, std::uint64_t due,
                                                        std::uint64_t prev_done) {
  const std::uint64_t ready = std::max(due, prev_done);
  return {now > due ? now - due : 0, now > ready ? now - ready : 0};
}

// ---------------------------------------------------------------------------------------------
// Coordination with the driver through files: a tool writes its "ready" file once its receiver
// saw the other end's first probe; the driver then writes the start time (CLOCK_MONOTONIC ns)
// into the "start" file, which the senders poll while they probe.

inline void write_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp);
    f << text << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

inline std::uint64_t read_start(const std::string& path) {
  std::ifstream f(path);
  std::uint64_t v = 0;
  if (f >> v) return v;
  return 0;
}

inline bool file_exists(const std::string& path) { return std::ifstream(path).good(); }

// Windows of 10 s from the start; arrivals after the run's end count in the last one.
inline std::uint64_t window_count(std::uint64_t duration_ns) {
  return std::max<std::uint64_t>(1, (duration_ns + kWindow - 1) / kWindow);
}

// One line on standard output, flushed at once.
inline void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace soak
