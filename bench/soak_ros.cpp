// soak_ros: the ROS end of the soak run (bench/soak), one roscpp node.
//
//   soak_ros --ready-file F --start-file F --seconds D [--queue Q] [--grace-s G]
//
// Subscribes to /ws_up and checks every message (layout and bytes); publishes the downstream
// schedule of soak_load.hpp on /ws_down; listens to /diagnostics for the bridge's counters. Until
// the driver writes the start time into --start-file it publishes a probe every 10 ms; it writes
// --ready-file once the first probe from the server came up. Every 10 s it prints one JSON line
// (the window: downstream sends, upstream arrivals, the bridge's last status); once all upstream
// messages are in, or G s (15) after the schedule's end, the last window and a "final" line.
// Then it stays connected until the driver ends it. Publisher and subscriber queues: Q (1000).
#include <ros/ros.h>
#include <diagnostic_msgs/DiagnosticArray.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common.hpp"
#include "message.hpp"
#include "soak_load.hpp"

namespace {

using bench::Msg;
// diagnostic_msgs/DiagnosticArray on the allocator that C++20 can rebind, as message.hpp does.
using DiagnosticArray = diagnostic_msgs::DiagnosticArray_<platform::RebindAllocator<void>>;

void sleep_until(std::uint64_t mono_ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(mono_ns / soak::kSecond);
  ts.tv_nsec = static_cast<long>(mono_ns % soak::kSecond);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The layout the bridge writes on /ws_up: one dimension of the whole data, stride 1, offset 0.
bool layout_ok(const Msg& m) {
  const auto& l = m.layout;
  return l.data_offset == 0 && l.dim.size() == 1 && l.dim[0].label.empty() &&
         l.dim[0].size == m.data.size() && l.dim[0].stride == 1;
}

// What the bridge's last status said, and how many reports came, by level.
struct Diagnostics {
  std::uint64_t reports = 0, warn = 0, error = 0;  // since the last window
  std::uint64_t reports_all = 0, warn_all = 0, error_all = 0;
  int level = -1;
  std::string message;
  std::map<std::string, std::string> values;

  std::string take_window() {
    std::string out = "\"reports\": " + std::to_string(reports) +
                      ", \"warn\": " + std::to_string(warn) +
                      ", \"error\": " + std::to_string(error) + ", " + last();
    reports = warn = error = 0;
    return out;
  }
  std::string totals() const {
    return "\"reports\": " + std::to_string(reports_all) +
           ", \"warn\": " + std::to_string(warn_all) +
           ", \"error\": " + std::to_string(error_all) + ", " + last();
  }

 private:
  // The numbers of the last status (strings that are numbers as JSON numbers).
  std::string last() const {
    auto number = [this](const char* key) {
      const auto it = values.find(key);
      if (it == values.end() || it->second.empty() ||
          it->second.find_first_not_of("0123456789.") != std::string::npos) {
        return std::string("null");
      }
      return it->second;
    };
    std::string safe;
    for (char c : message) safe += (c == '"' || c == '\\' || c < 0x20) ? '?' : c;
    return "\"level\": " + std::to_string(level) + ", \"message\": \"" + safe +
           "\", \"dropped_outbox_full\": " + number("dropped: outbox full") +
           ", \"dropped_invalid_layout\": " + number("dropped: invalid layout") +
           ", \"dropped_up_queue_full\": " + number("dropped: /ws_up subscriber queue full") +
           ", \"messages_up\": " + number("messages up (server to ROS)") +
           ", \"messages_down\": " + number("messages down (ROS to server)") +
           ", \"ping_ms\": " + number("ping round trip (ms)");
  }
};

class Node {
 public:
  Node(ros::NodeHandle& nh, const bench::Options& o)
      : opts_(o),
        duration_ns_(static_cast<std::uint64_t>(o.real("seconds", 0) * 1e9)),
        expected_(soak::expected_count(duration_ns_)),
        windows_(soak::window_count(duration_ns_)),
        up_(soak::kSeedUp, expected_, windows_) {
    const auto queue = static_cast<std::uint32_t>(o.num("queue", 1000));
    pub_ = nh.advertise<Msg>("/ws_down", queue);
    boost::function<void(const Msg::ConstPtr&)> on_up = [this](const Msg::ConstPtr& m) {
      on_message(*m);
    };
    sub_ = nh.subscribe<Msg>("/ws_up", queue, on_up, ros::VoidConstPtr(),
                             ros::TransportHints().tcpNoDelay());
    boost::function<void(const DiagnosticArray::ConstPtr&)> on_diag =
        [this](const DiagnosticArray::ConstPtr& a) { on_diagnostics(*a); };
    diag_sub_ = nh.subscribe<DiagnosticArray>("/diagnostics", 100, on_diag);
  }

  int run() {
    ros::AsyncSpinner spinner(1);
    spinner.start();
    std::thread windows([this] { window_clock(); });
    const bool sent = send();
    windows.join();
    if (!sent) return 1;
    // Stays connected: the driver ends the node once the server is done too.
    while (ros::ok()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    spinner.stop();
    return 0;
  }

 private:
  void on_message(const Msg& m) {
    const auto now = soak::mono_ns();
    std::lock_guard lock(m_);
    if (final_written_) return;
    if (!layout_ok(m)) {
      // A wrong layout is a corruption too: hand the receiver bytes that cannot pass.
      const std::uint8_t none[1] = {0};
      up_.on_message(none, 0, now);
      return;
    }
    if (!up_.on_message(m.data.data(), m.data.size(), now) && !ready_written_) {
      soak::write_file(opts_.str("ready-file"), "up");
      ready_written_ = true;
    }
  }

  void on_diagnostics(const DiagnosticArray& a) {
    for (const auto& s : a.status) {
      std::map<std::string, std::string> values;
      for (const auto& kv : s.values) {
        values[std::string(kv.key.begin(), kv.key.end())] =
            std::string(kv.value.begin(), kv.value.end());
      }
      if (!values.count("dropped: outbox full")) continue;  // not the bridge's status
      std::lock_guard lock(m_);
      ++diag_.reports;
      ++diag_.reports_all;
      if (s.level == 1) {
        ++diag_.warn;
        ++diag_.warn_all;
      } else if (s.level >= 2) {
        ++diag_.error;
        ++diag_.error_all;
      }
      diag_.level = s.level;
      diag_.message.assign(s.message.begin(), s.message.end());
      diag_.values = std::move(values);
    }
  }

  // Sizes the reused message: one dimension of the whole data, stride 1, offset 0.
  void resize(std::uint64_t size) {
    msg_.layout.dim.resize(1);
    msg_.layout.dim[0].size = static_cast<std::uint32_t>(size);
    msg_.layout.dim[0].stride = 1;
    msg_.layout.data_offset = 0;
    msg_.data.resize(size);
  }

  // Probes until the start time is known, then the downstream schedule. False when ROS ended it.
  bool send() {
    const std::string start_file = opts_.str("start-file");
    std::uint64_t start = 0;
    while ((start = soak::read_start(start_file)) == 0) {
      if (!ros::ok()) return false;
      resize(soak::kHeader);
      soak::stamp_probe(msg_.data.data(), soak::kSeedDown);
      pub_.publish(msg_);
      sleep_until(soak::mono_ns() + 10'000'000);
    }
    start_.store(start);
    std::uint64_t prev_done = 0;  // when the previous publish returned
    for (std::uint64_t seq = 0; seq < expected_ && ros::ok(); ++seq) {
      const soak::Slot s = soak::slot(seq, soak::kSeedDown);
      const std::uint64_t due = start + s.offset_ns;
      sleep_until(due);
      resize(s.size);
      soak::fill_body(msg_.data.data(), s.size, seq, soak::kSeedDown);
      const std::uint64_t now = soak::stamp(msg_.data.data(), seq, s.size, soak::kSeedDown, due);
      // Serialised for the bridge's connection and queued before it returns: never waits for
      // the bridge to read (a full queue drops its oldest instead).
      pub_.publish(msg_);
      const auto [late, own] = soak::lateness(now, due, prev_done);
      prev_done = soak::mono_ns();
      std::lock_guard lock(send_m_);
      down_.on_sent(s.size, late, own);
    }
    sending_done_.store(true);
    return ros::ok();
  }

  // Sleeps until `when`, or less once ROS shuts down (false then).
  static bool wait_until(std::uint64_t when) {
    for (std::uint64_t now = soak::mono_ns(); now < when; now = soak::mono_ns()) {
      if (!ros::ok()) return false;
      sleep_until(std::min(when, now + 50'000'000));
    }
    return ros::ok();
  }

  // A window line every 10 s; the final line once the run is over, or as soon as ROS shuts down
  // (SIGINT: the driver stopping a run early).
  void window_clock() {
    std::uint64_t start = 0;
    while ((start = start_.load()) == 0) {
      if (!ros::ok()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::uint64_t k = 0; k + 1 < windows_; ++k) {
      if (!wait_until(start + (k + 1) * soak::kWindow)) break;
      std::scoped_lock lock(m_, send_m_);
      write_window(start);
    }
    const std::uint64_t grace = opts_.num("grace-s", 15) * soak::kSecond;
    for (;;) {
      {
        std::scoped_lock lock(m_, send_m_);
        if ((sending_done_.load() && up_.complete()) ||
            soak::mono_ns() >= start + duration_ns_ + grace || !ros::ok()) {
          write_window(start);
          soak::emit("{\"tool\": \"soak_ros\", \"final\": true, \"down_sent\": {" +
                     down_.totals(expected_) + "}, \"up\": {" + up_.totals() +
                     "}, \"diagnostics\": {" + diag_.totals() + "}}");
          final_written_ = true;
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Under m_ and send_m_.
  void write_window(std::uint64_t start) {
    char head[96];
    std::snprintf(head, sizeof head,
                  "{\"tool\": \"soak_ros\", \"window\": %" PRIu64 ", \"at_s\": %.3f", window_,
                  static_cast<double>(soak::mono_ns() - start) / 1e9);
    soak::emit(std::string(head) + ", \"down_sent\": {" + down_.take_window() + "}, \"up\": {" +
               up_.take_window() + "}, \"diagnostics\": {" + diag_.take_window() + "}}");
    ++window_;
  }

  const bench::Options& opts_;
  std::uint64_t duration_ns_;
  std::uint64_t expected_;
  std::uint64_t windows_;
  ros::Publisher pub_;
  ros::Subscriber sub_, diag_sub_;
  Msg msg_;  // the message being published, reused (publish serialises it at once)
  std::atomic<std::uint64_t> start_{0};
  std::atomic<bool> sending_done_{false};

  std::mutex send_m_;  // guards down_: the sender and the window clock share it
  soak::SenderStats down_;
  std::mutex m_;  // guards what follows: the callbacks and the window clock share it
  soak::Receiver up_;
  Diagnostics diag_;
  std::uint64_t window_ = 0;
  bool ready_written_ = false;
  bool final_written_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "soak_ros", ros::init_options::AnonymousName);
  const bench::Options o(argc, argv, 1);
  if (o.real("seconds", 0) <= 0 || !o.flag("start-file") || !o.flag("ready-file")) {
    std::fprintf(stderr, "usage: soak_ros --ready-file F --start-file F --seconds D\n");
    return 2;
  }
  if (!ros::master::check()) {
    std::fprintf(stderr, "soak_ros: no ROS master at %s\n", ros::master::getURI().c_str());
    return 1;
  }
  ros::NodeHandle nh;
  Node node(nh, o);
  const int status = node.run();
  std::fflush(stdout);
  std::_Exit(status);  // roscpp's own teardown at exit is slow and not what is measured
}
