// bench_ros: the ROS end of the benchmarks, plain roscpp nodes on std_msgs/UInt8MultiArray.
//
//   bench_ros pub   --topic T --size S --count N [--seconds D] [--window W] [--rate HZ]
//                   [--queue Q] [--udp-port-file F]
//       Publishes N numbered messages (for at most D seconds) and prints how many. With W > 0
//       at most W are in flight: the receiver's Ack datagrams (on this node's UDP port, value:
//       the highest sequence number seen) free the window; before the first numbered message it
//       publishes probes every 10 ms until a Ready datagram arrives. With HZ > 0 it probes the
//       same way, then publishes at that fixed rate (no window). W = 0 publishes as fast as
//       publish() returns, without probes (N = 0: without end).
//   bench_ros sub   --topic T --count N [--notify P] [--ack-every K] [--queue Q]
//       Counts a numbered stream of up to N messages (reordering, duplicates) and prints the
//       result line once all N are in or nothing came for --idle-ms.
//       Probes are answered with Ready, new messages acknowledged every K, both to UDP port P.
//   bench_ros echo  --in T1 --out T2       publishes every message of T1 on T2 as it came
//   bench_ros ping  --out T1 --in T2 --size S --count N [--rate HZ] [--warmup W] [--stream]
//       Round trips through an echo node, one message in flight, at a fixed rate. With
//       --stream, N messages at the fixed rate without waiting for echoes (after a probe came
//       back); counts the echoes and reports their round trips.
//   bench_ros stall --topic T [--notify P]
//       Subscribes and never runs a callback; sends Ready to P once a publisher is connected.
//
// Every sender waits --settle-ms (100) once the path is up before its first numbered message.
// With --subject-pid-file F, the process whose PID is in F is sampled (CPU time, switches, peak
// memory) right before the first numbered message and right after the last (bench::Subject).
//
// Messages have the layout the bridge writes: one dimension (label "", size n, stride 1),
// data offset 0. Loopback only; the node name is made unique by roscpp.
#include <ros/ros.h>

#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common.hpp"
#include "message.hpp"

namespace {

using bench::Msg;
using bench::Options;

constexpr auto kWait = std::chrono::milliseconds(5);

Msg make_message(std::uint64_t size) {
  Msg m;
  m.layout.dim.resize(1);
  m.layout.dim[0].label = "";
  m.layout.dim[0].size =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(size, bench::kHeaderBytes));
  m.layout.dim[0].stride = 1;
  m.layout.data_offset = 0;
  m.data.resize(m.layout.dim[0].size);
  for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return m;
}

bench::Header header_of(const Msg& m) { return bench::read_header(m.data.data(), m.data.size()); }

ros::TransportHints no_delay() { return ros::TransportHints().tcpNoDelay(); }

// Waits until `cond` holds or `seconds` pass; false on timeout or shutdown.
template <class Cond>
bool wait_until(Cond cond, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (ros::ok() && !cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kWait);
  }
  return cond();
}

// Waits --settle-ms once the path is up, then samples the subject: the run's traffic starts.
void begin_traffic(const Options& o, bench::Subject& subject) {
  std::this_thread::sleep_for(std::chrono::milliseconds(o.num("settle-ms", 100)));
  subject.start();
}

int run_pub(ros::NodeHandle& nh, const Options& o) {
  const std::uint64_t count = o.num("count");
  const double rate = o.real("rate", 0);
  const std::uint64_t window = rate > 0 ? 0 : o.num("window", 16);
  bench::Subject subject(o.str("subject-pid-file"));
  const auto stall_ms = static_cast<int>(o.num("stall-ms", 20));
  bench::UdpSocket udp(o.str("udp-port-file"));
  ros::Publisher pub =
      nh.advertise<Msg>(o.str("topic"), static_cast<std::uint32_t>(o.num("queue", 100)));
  Msg msg = make_message(o.num("size", 64));

  if (!wait_until([&] { return pub.getNumSubscribers() > 0; }, 60)) {
    std::fprintf(stderr, "bench_ros pub: no subscriber within 60 s\n");
    return 1;
  }
  if (window > 0 || rate > 0) {
    // Numbered messages start only once a probe went all the way through.
    bool ready = false;
    const auto give_up = bench::now_ns() + 60'000'000'000ull;
    while (!ready && ros::ok()) {
      if (bench::now_ns() > give_up) {
        std::fprintf(stderr, "bench_ros pub: no Ready within 60 s\n");
        return 1;
      }
      bench::stamp(msg.data.data(), bench::kProbe);
      pub.publish(msg);
      if (auto d = udp.receive(10)) ready = d->kind == bench::Kind::Ready;
    }
  }

  // Sequence numbers at or below `acked` are known delivered (or given up on after a stall).
  std::int64_t acked = -1;
  std::uint64_t stalls = 0;
  auto take_acks = [&](int timeout_ms) {
    bool any = false;
    while (auto d = udp.receive(any ? 0 : timeout_ms)) {
      if (d->kind == bench::Kind::Ack) acked = std::max(acked, static_cast<std::int64_t>(d->value));
      any = true;
    }
    return any;
  };

  begin_traffic(o, subject);
  const auto t0 = bench::now_ns();
  const double seconds = o.real("seconds", 0);
  const auto stop_at = seconds > 0 ? t0 + static_cast<std::uint64_t>(seconds * 1e9) : ~0ull;
  bench::Pacer pacer(rate > 0 ? rate : 1.0);
  std::uint64_t next = 0;
  while (ros::ok() && (count == 0 || next < count) &&
         ((next & 63) != 0 || bench::now_ns() < stop_at)) {
    if (rate > 0) std::this_thread::sleep_until(bench::steady_at(pacer.next()));
    if (window > 0) {
      take_acks(0);
      if (static_cast<std::int64_t>(next) - 1 - acked >= static_cast<std::int64_t>(window)) {
        if (!take_acks(stall_ms)) {
          // The whole window is gone: count a stall and go on as if it had arrived.
          ++stalls;
          acked = static_cast<std::int64_t>(next) - 1;
        }
        continue;
      }
    }
    bench::stamp(msg.data.data(), next);
    pub.publish(msg);
    ++next;
    if (rate > 0) pacer.sent();
  }
  const auto t1 = bench::now_ns();
  // The count goes out first: the driver may end this node as soon as the receiver is done.
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "\"sent\": %" PRIu64 ", \"window\": %" PRIu64 ", \"stalls\": %" PRIu64
                ", \"seconds\": %.6f",
                next, window, stalls, static_cast<double>(t1 - t0) / 1e9);
  bench::emit("ros_pub", buf + subject.json());
  // Stays advertised until the driver ends it, so the last messages are not cut off.
  while (ros::ok()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

int run_sub(ros::NodeHandle& nh, const Options& o) {
  const std::uint64_t count = o.num("count");
  const auto notify = static_cast<std::uint16_t>(o.num("notify"));
  bench::UdpSocket udp;
  bench::Subject subject(o.str("subject-pid-file"));
  std::mutex m;
  bench::ReceiveCounter counter(count);
  bench::Acker acker(udp, notify, o.num("ack-every"), count - 1);
  bench::EndRule rule{o.num("idle-ms", 1000),
                      bench::now_ns() + o.num("deadline-s", 60) * 1'000'000'000ull};

  boost::function<void(const Msg::ConstPtr&)> on_message = [&](const Msg::ConstPtr& msg) {
    const auto now = bench::now_ns();
    const auto h = header_of(*msg);
    if (h.seq == bench::kProbe) {
      udp.send(notify, bench::Kind::Ready, 0);
      return;
    }
    std::lock_guard lock(m);
    if (counter.on_message(h.seq, msg->data.size(), now)) {
      if (counter.complete()) subject.finish(counter.unique());
      acker.on_new(h.seq, counter.max_seq());
    }
  };
  ros::Subscriber sub =
      nh.subscribe<Msg>(o.str("topic"), static_cast<std::uint32_t>(o.num("queue", 100)), on_message,
                        ros::VoidConstPtr(), no_delay());
  ros::AsyncSpinner spinner(1);
  spinner.start();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::uint64_t unique = 0;
    {
      std::lock_guard lock(m);
      if (rule.over(counter, bench::now_ns()) || !ros::ok()) break;
      unique = counter.unique();
    }
    subject.tick(unique);  // not under the lock: the callback goes on meanwhile
  }
  spinner.stop();
  std::lock_guard lock(m);
  bench::emit("ros_sub", counter.json_fields() + subject.json());
  return 0;
}

int run_echo(ros::NodeHandle& nh, const Options& o) {
  ros::Publisher pub =
      nh.advertise<Msg>(o.str("out"), static_cast<std::uint32_t>(o.num("queue", 100)));
  boost::function<void(const Msg::ConstPtr&)> on_message = [&pub](const Msg::ConstPtr& msg) {
    pub.publish(*msg);
  };
  ros::Subscriber sub =
      nh.subscribe<Msg>(o.str("in"), static_cast<std::uint32_t>(o.num("queue", 100)), on_message,
                        ros::VoidConstPtr(), no_delay());
  ros::spin();
  return 0;
}

int run_ping_stream(ros::NodeHandle& nh, const Options& o);

int run_ping(ros::NodeHandle& nh, const Options& o) {
  if (o.flag("stream")) return run_ping_stream(nh, o);
  bench::Subject subject(o.str("subject-pid-file"));
  const std::uint64_t count = o.num("count", 2000);
  const std::uint64_t warmup = o.num("warmup", 100);
  const auto period =
      std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / o.real("rate", 1000.0)));
  Msg msg = make_message(o.num("size", 64));

  std::mutex m;
  std::condition_variable cv;
  std::uint64_t current = bench::kProbe;
  bool answered = false;
  std::uint64_t rtt_ns = 0;

  ros::Publisher pub = nh.advertise<Msg>(o.str("out"), 100);
  boost::function<void(const Msg::ConstPtr&)> on_message = [&](const Msg::ConstPtr& echo) {
    const auto now = bench::now_ns();
    const auto h = header_of(*echo);
    std::lock_guard lock(m);
    if (h.seq == current && !answered) {
      answered = true;
      rtt_ns = now - h.sent_ns;
      cv.notify_one();
    }
  };
  ros::Subscriber sub =
      nh.subscribe<Msg>(o.str("in"), 100, on_message, ros::VoidConstPtr(), no_delay());
  ros::AsyncSpinner spinner(1);
  spinner.start();

  auto exchange = [&](std::uint64_t seq, std::chrono::milliseconds limit) {
    {
      std::lock_guard lock(m);
      current = seq;
      answered = false;
    }
    bench::stamp(msg.data.data(), seq);
    pub.publish(msg);
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return answered; });
  };

  const auto give_up = bench::now_ns() + 60'000'000'000ull;
  bool up = false;
  while (!up && ros::ok() && bench::now_ns() < give_up)
    up = exchange(bench::kProbe, std::chrono::milliseconds(10));
  if (!up) {
    std::fprintf(stderr, "bench_ros ping: no probe came back\n");
    return 1;
  }
  {
    std::lock_guard lock(m);
    current = bench::kProbe - 1;  // late probe echoes are ignored from here on
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::vector<double> rtts;
  std::uint64_t lost = 0;
  auto next = std::chrono::steady_clock::now();
  std::uint64_t i = 0;
  for (; i < warmup + count && ros::ok(); ++i) {
    std::this_thread::sleep_until(next);
    if (i == warmup) subject.start();
    next += period;
    const bool back = exchange(i, std::chrono::milliseconds(1000));
    if (i >= warmup) {
      if (back) {
        std::lock_guard lock(m);
        rtts.push_back(static_cast<double>(rtt_ns) / 1e3);
      } else {
        ++lost;
      }
    }
    if (std::chrono::steady_clock::now() > next) next = std::chrono::steady_clock::now();
  }
  subject.finish(i > warmup ? i - warmup : 0);
  spinner.stop();
  bench::emit("ros_rtt", bench::rtt_json(std::move(rtts), lost) + subject.json());
  return 0;
}

// Paced round trips without waiting for echoes: --count numbered messages at --rate, each echo
// counted and timed by the callback.
int run_ping_stream(ros::NodeHandle& nh, const Options& o) {
  const std::uint64_t count = o.num("count", 2000);
  bench::Subject subject(o.str("subject-pid-file"));
  Msg msg = make_message(o.num("size", 64));
  std::mutex m;
  std::condition_variable cv;
  bool probe_back = false;
  bench::ReceiveCounter counter(count);
  std::vector<double> rtts;
  rtts.reserve(count);
  bench::EndRule rule{o.num("idle-ms", 1000),
                      bench::now_ns() + o.num("deadline-s", 60) * 1'000'000'000ull};

  ros::Publisher pub = nh.advertise<Msg>(o.str("out"), 100);
  boost::function<void(const Msg::ConstPtr&)> on_message = [&](const Msg::ConstPtr& echo) {
    const auto now = bench::now_ns();
    const auto h = header_of(*echo);
    std::lock_guard lock(m);
    if (h.seq == bench::kProbe) {
      probe_back = true;
      cv.notify_one();
    } else if (counter.on_message(h.seq, echo->data.size(), now)) {
      if (counter.complete()) subject.finish(counter.unique());
      rtts.push_back(static_cast<double>(now - h.sent_ns) / 1e3);
    }
  };
  ros::Subscriber sub =
      nh.subscribe<Msg>(o.str("in"), 100, on_message, ros::VoidConstPtr(), no_delay());
  ros::AsyncSpinner spinner(1);
  spinner.start();

  const auto give_up = bench::now_ns() + 60'000'000'000ull;
  for (bool up = false; !up;) {
    if (!ros::ok() || bench::now_ns() > give_up) {
      std::fprintf(stderr, "bench_ros ping: no probe came back\n");
      return 1;
    }
    bench::stamp(msg.data.data(), bench::kProbe);
    pub.publish(msg);
    std::unique_lock lock(m);
    up = cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return probe_back; });
  }

  begin_traffic(o, subject);
  bench::Pacer pacer(o.real("rate", 1000.0));
  for (std::uint64_t i = 0; i < count && ros::ok(); ++i) {
    std::this_thread::sleep_until(bench::steady_at(pacer.next()));
    bench::stamp(msg.data.data(), i);
    pub.publish(msg);
    pacer.sent();
  }
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::uint64_t unique = 0;
    {
      std::lock_guard lock(m);
      if (rule.over(counter, bench::now_ns()) || !ros::ok()) break;
      unique = counter.unique();
    }
    subject.tick(unique);
  }
  spinner.stop();
  std::lock_guard lock(m);
  bench::emit("ros_rtt_stream", counter.json_fields() + ", " +
                                    bench::rtt_json(std::move(rtts), count - counter.unique()) +
                                    subject.json());
  return 0;
}

int run_stall(ros::NodeHandle& nh, const Options& o) {
  // Nothing ever spins: messages pile up in roscpp's callback queue (bounded by --queue, oldest
  // dropped) and no callback runs.
  boost::function<void(const Msg::ConstPtr&)> never = [](const Msg::ConstPtr&) {};
  ros::Subscriber sub =
      nh.subscribe<Msg>(o.str("topic"), static_cast<std::uint32_t>(o.num("queue", 5)), never,
                        ros::VoidConstPtr(), no_delay());
  bench::UdpSocket udp;
  if (!wait_until([&] { return sub.getNumPublishers() > 0; }, 60)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the connection settle
  udp.send(static_cast<std::uint16_t>(o.num("notify")), bench::Kind::Ready, 0);
  std::fprintf(stderr, "bench_ros stall: publisher connected, never spinning\n");
  while (ros::ok()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_ros pub|sub|echo|ping|stall [options]\n");
    return 2;
  }
  const std::string cmd = argv[1];
  ros::init(argc, argv, "bench_" + cmd, ros::init_options::AnonymousName);
  const Options o(argc, argv, 2);
  if (!ros::master::check()) {
    std::fprintf(stderr, "bench_ros: no ROS master at %s\n", ros::master::getURI().c_str());
    return 1;
  }
  ros::NodeHandle nh;
  int status = 2;
  if (cmd == "pub") {
    status = run_pub(nh, o);
  } else if (cmd == "sub") {
    status = run_sub(nh, o);
  } else if (cmd == "echo") {
    status = run_echo(nh, o);
  } else if (cmd == "ping") {
    status = run_ping(nh, o);
  } else if (cmd == "stall") {
    status = run_stall(nh, o);
  } else {
    std::fprintf(stderr, "bench_ros: unknown command %s\n", cmd.c_str());
  }
  std::fflush(stdout);
  // roscpp's own teardown at exit is slow and not what is measured.
  std::_Exit(status);
}
