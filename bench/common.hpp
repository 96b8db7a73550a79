// Pieces shared by the load generators: the payload header, the loopback UDP side channel,
// receive accounting, latency statistics, option parsing and result lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// ---------------------------------------------------------------------------------------------
// Payload: every generated message starts with a little-endian u64 sequence number followed by
// a little-endian u64 send time (steady clock, ns). Messages are at least 16 bytes long.
// The sequence number kProbe marks a probe: a message that only proves the path is connected.

constexpr std::uint64_t kProbe = ~std::uint64_t{0};
constexpr std::size_t kHeaderBytes = 16;

inline std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

inline void stamp(std::uint8_t* p, std::uint64_t seq) {
  put_u64(p, seq);
  put_u64(p + 8, now_ns());
}

struct Header {
  std::uint64_t seq = kProbe;
  std::uint64_t sent_ns = 0;
};

// Messages shorter than the header count as probes: they carry no sequence number.
inline Header read_header(const std::uint8_t* p, std::size_t n) {
  if (n < kHeaderBytes) return {};
  return Header{get_u64(p), get_u64(p + 8)};
}

// ---------------------------------------------------------------------------------------------
// Side channel: small UDP datagrams over loopback. A receiver answers a probe with Ready and
// acknowledges data with Ack (value: the highest sequence number seen so far).

enum class Kind : std::uint32_t { Ready = 1, Ack = 2 };

struct Datagram {
  std::uint32_t magic = 0x424e4348;  // "BNCH"
  Kind kind = Kind::Ready;
  std::uint64_t value = 0;
};

class UdpSocket {
 public:
  // Bound to 127.0.0.1 on a free port; writes the port to `port_file` when given.
  explicit UdpSocket(const std::string& port_file = {}) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("udp socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("udp bind");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!port_file.empty()) write_port_file(port_file, port_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() { ::close(fd_); }

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

  void send(std::uint16_t to_port, Kind kind, std::uint64_t value) const {
    if (to_port == 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to_port);
    Datagram d;
    d.kind = kind;
    d.value = value;
    (void)::sendto(fd_, &d, sizeof d, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  // The next datagram, waiting at most `timeout_ms` (0: do not wait).
  std::optional<Datagram> receive(int timeout_ms) const {
    if (timeout_ms > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    }
    Datagram d;
    const auto n = ::recv(fd_, &d, sizeof d, MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(sizeof d) || d.magic != Datagram{}.magic) return std::nullopt;
    return d;
  }

  static void write_port_file(const std::string& path, std::uint16_t port) {
    const std::string tmp = path + ".tmp";
    {
      std::ofstream f(tmp);
      f << port << "\n";
    }
    std::rename(tmp.c_str(), path.c_str());  // the reader never sees a half-written file
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Receive accounting for a numbered stream of `expected` messages.

class ReceiveCounter {
 public:
  explicit ReceiveCounter(std::uint64_t expected) : expected_(expected), seen_(expected, 0) {}

  // Returns true when the message was new.
  bool on_message(std::uint64_t seq, std::size_t bytes, std::uint64_t at_ns) {
    ++received_;
    bytes_ += bytes;
    if (received_ == 1) first_ns_ = at_ns;
    last_ns_ = at_ns;
    if (seq >= expected_) {
      ++out_of_range_;
      return false;
    }
    if (seen_[seq]) {
      ++duplicates_;
      return false;
    }
    seen_[seq] = 1;
    ++unique_;
    if (any_ && seq < max_seq_) ++reordered_;
    if (!any_ || seq > max_seq_) max_seq_ = seq;
    any_ = true;
    return true;
  }

  bool complete() const { return unique_ == expected_; }
  bool started() const { return received_ > 0; }
  std::uint64_t last_ns() const { return last_ns_; }
  std::uint64_t max_seq() const { return max_seq_; }
  std::uint64_t received() const { return received_; }

  // Delivered messages per second between the first and the last arrival.
  double rate() const {
    if (unique_ < 2 || last_ns_ <= first_ns_) return 0.0;
    return static_cast<double>(unique_ - 1) * 1e9 / static_cast<double>(last_ns_ - first_ns_);
  }

  std::string json_fields() const {
    const double secs = last_ns_ > first_ns_ ? (last_ns_ - first_ns_) / 1e9 : 0.0;
    const double mbps = secs > 0 ? static_cast<double>(bytes_) / secs / (1024.0 * 1024.0) : 0.0;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "\"expected\": %llu, \"received\": %llu, \"unique\": %llu, \"missing\": %llu, "
                  "\"reordered\": %llu, \"duplicates\": %llu, \"out_of_range\": %llu, "
                  "\"seconds\": %.6f, \"msg_per_s\": %.1f, \"mib_per_s\": %.2f",
                  ull(expected_), ull(received_), ull(unique_), ull(expected_ - unique_),
                  ull(reordered_), ull(duplicates_), ull(out_of_range_), secs, rate(), mbps);
    return buf;
  }

 private:
  static unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

  std::uint64_t expected_;
  std::vector<std::uint8_t> seen_;
  std::uint64_t received_ = 0, unique_ = 0, bytes_ = 0;
  std::uint64_t reordered_ = 0, duplicates_ = 0, out_of_range_ = 0;
  std::uint64_t first_ns_ = 0, last_ns_ = 0, max_seq_ = 0;
  bool any_ = false;
};

// Acknowledges every `every`-th new message, the last one, and at once any message that skips
// sequence numbers: after a loss the sender hears about the gap without waiting for `every`
// more messages that may never come.
class Acker {
 public:
  Acker(const UdpSocket& udp, std::uint16_t to_port, std::uint64_t every, std::uint64_t last_seq)
      : udp_(udp), to_(to_port), every_(every), last_seq_(last_seq) {}
  void on_new(std::uint64_t seq, std::uint64_t max_seq) {
    if (to_ == 0 || every_ == 0) return;
    const bool gap = seq != next_;
    next_ = std::max(next_, seq + 1);
    if (++since_ >= every_ || seq == last_seq_ || gap) {
      udp_.send(to_, Kind::Ack, max_seq);
      since_ = 0;
    }
  }

 private:
  const UdpSocket& udp_;
  std::uint16_t to_;
  std::uint64_t every_;
  std::uint64_t last_seq_;
  std::uint64_t since_ = 0;
  std::uint64_t next_ = 0;  // the sequence number that follows the highest seen
};

// When a receive run is over: everything arrived, nothing arrived for `idle_ms` after the
// first message, or the overall deadline passed.
struct EndRule {
  std::uint64_t idle_ms = 1000;
  std::uint64_t deadline_ns = 0;
  bool over(const ReceiveCounter& c, std::uint64_t now) const {
    if (c.complete()) return true;
    if (c.started() && now - c.last_ns() > idle_ms * 1'000'000ull) return true;
    return deadline_ns != 0 && now > deadline_ns;
  }
};

// ---------------------------------------------------------------------------------------------
// Round-trip statistics in microseconds.

inline std::string rtt_json(std::vector<double> us, std::uint64_t lost) {
  auto fields = [](const char* key, double v) {
    char b[48];
    std::snprintf(b, sizeof b, ", \"%s\": %.1f", key, v);
    return std::string(b);
  };
  // Every sample, in the order measured, so that the driver can pool the samples of several
  // runs; the summary figures of this run follow.
  std::string out = "\"samples\": " + std::to_string(us.size()) +
                    ", \"lost\": " + std::to_string(lost) + ", \"all_us\": [";
  for (std::size_t i = 0; i < us.size(); ++i) {
    char b[24];
    std::snprintf(b, sizeof b, "%s%.1f", i ? ", " : "", us[i]);
    out += b;
  }
  out += "]";
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    if (us.empty()) return 0.0;
    const auto i = static_cast<std::size_t>(p * static_cast<double>(us.size() - 1) + 0.5);
    return us[std::min(i, us.size() - 1)];
  };
  double sum = 0;
  for (double v : us) sum += v;
  out += fields("min_us", us.empty() ? 0.0 : us.front()) + fields("median_us", pct(0.5)) +
         fields("p90_us", pct(0.9)) + fields("p99_us", pct(0.99)) +
         fields("max_us", us.empty() ? 0.0 : us.back()) +
         fields("mean_us", us.empty() ? 0.0 : sum / static_cast<double>(us.size()));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Options: `--name value` pairs after the subcommand. Arguments with ":=" (ROS remappings) and
// anything else roscpp leaves behind are ignored.

class Options {
 public:
  Options(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("--", 0) != 0) continue;
      std::string value = "1";
      if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) value = argv[++i];
      values_[a.substr(2)] = value;
    }
  }
  std::string str(const std::string& k, const std::string& def = {}) const {
    auto it = values_.find(k);
    return it == values_.end() ? def : it->second;
  }
  std::uint64_t num(const std::string& k, std::uint64_t def = 0) const {
    auto it = values_.find(k);
    return it == values_.end() ? def : std::strtoull(it->second.c_str(), nullptr, 0);
  }
  double real(const std::string& k, double def) const {
    auto it = values_.find(k);
    return it == values_.end() ? def : std::strtod(it->second.c_str(), nullptr);
  }
  bool flag(const std::string& k) const { return values_.count(k) != 0; }

 private:
  std::map<std::string, std::string> values_;
};

// One result line on standard output, flushed at once.
// The tool's result line, with the CPU time (user and system, all threads) it has used so far.
inline void emit(const std::string& tool, const std::string& fields) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                        (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  std::printf("{\"tool\": \"%s\", %s, \"cpu_ms\": %.1f}\n", tool.c_str(), fields.c_str(), cpu_ms);
  std::fflush(stdout);
}

}  // namespace bench
