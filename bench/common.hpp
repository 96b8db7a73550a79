// Pieces shared by the load generators: the payload header, the loopback UDP side channel,
// receive accounting, latency statistics, option parsing, pacing, the measured process's CPU
// time and result lines.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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
  std::uint64_t unique() const { return unique_; }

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

// ---------------------------------------------------------------------------------------------
// Pacing: ticks at a fixed rate on an absolute schedule. A sender held up by the scheduler
// catches up on at most 10 periods; beyond that it starts the schedule again from now, so that a
// long stall is not followed by a flood (the achieved rate shows what was lost).

class Pacer {
 public:
  explicit Pacer(double rate_hz)
      : period_(static_cast<std::uint64_t>(1e9 / rate_hz)), next_(now_ns()) {}
  // The time of the next send, on the steady clock in ns.
  std::uint64_t next() const { return next_; }
  // Called after each send.
  void sent() {
    next_ += period_;
    const auto now = now_ns();
    if (now > next_ + 10 * period_) next_ = now;
  }

 private:
  std::uint64_t period_;
  std::uint64_t next_;
};

inline std::chrono::steady_clock::time_point steady_at(std::uint64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// ---------------------------------------------------------------------------------------------
// What a process has spent, read from outside: CPU time from its process CPU clock (user and
// system time of all its threads, those that ended included, in ns: the kernel's own counter
// behind /proc/PID/stat's utime and stime, without their 10 ms ticks), context switches of its
// live threads and its peak resident memory from /proc.

struct Usage {
  long pid = 0;
  std::uint64_t cpu_ns = 0;
  std::uint64_t switches = 0;  // voluntary and involuntary, every live thread
  std::uint64_t hwm_kib = 0;   // VmHWM
  std::uint64_t at_ns = 0;     // steady clock
  std::uint64_t messages = 0;  // relayed when sampled (meaningful at a run's end)
  bool ok = false;

  std::string json() const {
    char b[256];
    std::snprintf(b, sizeof b,
                  "{\"pid\": %ld, \"cpu_ns\": %llu, \"switches\": %llu, \"hwm_kib\": %llu, "
                  "\"at_ns\": %llu, \"messages\": %llu}",
                  pid, ull(cpu_ns), ull(switches), ull(hwm_kib), ull(at_ns), ull(messages));
    return b;
  }

 private:
  static unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }
};

// Adds up the values of `keys` (lines "key: value ...") in a /proc status file.
inline std::uint64_t status_sum(const std::string& path, std::initializer_list<const char*> keys) {
  std::ifstream f(path);
  std::string line;
  std::uint64_t sum = 0;
  while (std::getline(f, line)) {
    for (const char* k : keys) {
      const std::size_t n = std::strlen(k);
      if (line.size() > n && line.compare(0, n, k) == 0 && line[n] == ':') {
        sum += std::strtoull(line.c_str() + n + 1, nullptr, 10);
      }
    }
  }
  return sum;
}

inline Usage usage_of(pid_t pid, std::uint64_t messages) {
  Usage u;
  u.pid = pid;
  u.messages = messages;
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return u;
  u.at_ns = now_ns();
  u.cpu_ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
             static_cast<std::uint64_t>(ts.tv_nsec);
  const std::string proc = "/proc/" + std::to_string(pid);
  if (DIR* d = ::opendir((proc + "/task").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      u.switches += status_sum(proc + "/task/" + e->d_name + "/status",
                               {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"});
    }
    ::closedir(d);
  }
  u.hwm_kib = status_sum(proc + "/status", {"VmHWM"});
  u.ok = true;
  return u;
}

// The process whose cost a run measures: the bridge, or the baseline process standing where the
// bridge stands. Its PID is in the file named by --subject-pid-file, which the driver writes once
// it has started it. The sender samples it right before its first numbered message, the receiver
// right after the last one, so start-up and connection set-up stay out of the figure.
class Subject {
 public:
  explicit Subject(const std::string& pid_file) : file_(pid_file) {}
  bool enabled() const { return !file_.empty(); }

  void start() {
    if (!enabled()) return;
    const auto u = usage_of(pid(), 0);
    std::lock_guard lock(m_);
    start_ = u;
  }

  // Right after the last message of the run; `messages`: those relayed since start().
  void finish(std::uint64_t messages) {
    if (!enabled()) return;
    const auto u = usage_of(pid(), messages);
    std::lock_guard lock(m_);
    if (!final_) end_ = u;
    final_ = true;
  }

  // On a receiver's periodic check: samples at the first check that saw no new message since the
  // one before, so that a run ended by silence (some lost) ends its window at most two checks
  // after its last message. While messages flow it reads nothing: the subject may be this very
  // process.
  void tick(std::uint64_t messages) {
    if (!enabled()) return;
    {
      std::lock_guard lock(m_);
      const bool quiet = messages == seen_;
      seen_ = messages;
      if (final_ || !quiet || messages == 0 || (end_.ok && end_.messages == messages)) return;
    }
    const auto u = usage_of(pid(), messages);
    std::lock_guard lock(m_);
    if (!final_) end_ = u;
  }

  // ", \"subject_start\": {...}, \"subject_end\": {...}" for the samples taken.
  std::string json() const {
    std::lock_guard lock(m_);
    std::string out;
    if (start_.ok) out += ", \"subject_start\": " + start_.json();
    if (end_.ok) out += ", \"subject_end\": " + end_.json();
    return out;
  }

 private:
  pid_t pid() {
    std::lock_guard lock(pid_m_);
    if (pid_ > 0) return pid_;
    // Written by the driver right after it started the process; waits for it a little.
    for (int i = 0; i < 10000 && pid_ <= 0; ++i) {
      std::ifstream f(file_);
      long v = 0;
      if (f >> v) pid_ = static_cast<pid_t>(v);
      if (pid_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pid_;
  }

  std::string file_;
  std::mutex pid_m_;
  pid_t pid_ = 0;
  mutable std::mutex m_;
  Usage start_, end_;
  std::uint64_t seen_ = 0;  // messages at the last check
  bool final_ = false;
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
