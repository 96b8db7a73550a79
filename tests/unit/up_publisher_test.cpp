// UpPublisher against a real rosmaster and real TCPROS connections: a subscriber that reads loses
// nothing, and every message a stalled one loses is counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <ros/connection_manager.h>
#include <ros/poll_manager.h>
#include <ros/topic_manager.h>

#include "ros_interface/message.hpp"
#include "ros_interface/node.hpp"
#include "ros_interface/up_publisher.hpp"
#include "ros_master_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ros_interface::UpPublisher;

constexpr std::uint32_t kDepth = 3;
constexpr std::size_t kSize = 16 * 1024;

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::vector<std::uint8_t> numbered(std::uint32_t n) {
  std::vector<std::uint8_t> m(kSize, static_cast<std::uint8_t>(n % 251));
  std::memcpy(m.data(), &n, sizeof n);
  return m;
}

// A TCPROS subscriber of our own making, on a socket whose reading the test controls: it
// connects straight to this process's TCPROS server and sends its header.
class RawSubscriber {
 public:
  explicit RawSubscriber(const std::string& topic) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;  // before connecting: the kernel buffers little for a stalled reader
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port =
        htons(static_cast<std::uint16_t>(ros::ConnectionManager::instance()->getTCPPort()));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect to the TCPROS server");
    }
    using Traits = ros::message_traits::MD5Sum<ros_interface::MultiArrayMsg>;
    std::string body;
    const std::string fields[] = {"callerid=/raw_subscriber", "topic=" + topic,
                                  std::string("md5sum=") + Traits::value(),
                                  "type=std_msgs/UInt8MultiArray", "tcp_nodelay=1"};
    for (const std::string& field : fields) {
      body += length(field.size()) + field;
    }
    write_all(length(body.size()) + body);
  }
  ~RawSubscriber() { close(fd_); }

  // The publisher's header, then messages: the number of each, until `until` says enough or
  // nothing comes for `quiet`.
  template <class Until>
  std::vector<std::uint32_t> read(Until until, Clock::duration quiet = 2s) {
    if (!header_read_) {
      read_exact(le32(read_exact(4).data()));
      header_read_ = true;
    }
    std::vector<std::uint32_t> numbers;
    timeval tv{};
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!until(numbers)) {
      std::vector<std::uint8_t> len;
      try {
        len = read_exact(4);
      } catch (const std::runtime_error&) {
        break;  // quiet
      }
      const std::vector<std::uint8_t> m = read_exact(le32(len.data()));
      // One dimension (label "", size, stride), data offset, data length, then the data.
      EXPECT_EQ(m.size(), 24 + kSize);
      std::uint32_t n = 0;
      std::memcpy(&n, m.data() + 24, sizeof n);
      EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 24, m.end()), numbered(n));
      numbers.push_back(n);
    }
    return numbers;
  }

 private:
  static std::string length(std::size_t n) {
    const auto v = static_cast<std::uint32_t>(n);
    return std::string(reinterpret_cast<const char*>(&v), 4);
  }
  void write_all(const std::string& data) {
    if (::write(fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      throw std::runtime_error("short write");
    }
  }
  std::vector<std::uint8_t> read_exact(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r <= 0) throw std::runtime_error("read ended");
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

  int fd_ = -1;
  bool header_read_ = false;
};

// An UpPublisher on a topic of the test's own, offered to as the bridge's reader does: a refused
// message waits for on_room.
class Publisher {
 public:
  Publisher(const std::string& topic, std::chrono::milliseconds stall_limit)
      : topic_(topic),
        up_(
            topic, kDepth,
            [this] {
              std::lock_guard lock(mutex_);
              room_ = true;
              woken_.notify_one();
            },
            stall_limit) {}

  void wait_for_subscribers(std::size_t n) {
    const auto deadline = Clock::now() + 10s;
    while (ros::TopicManager::instance()->getNumSubscribers(topic_) < n) {
      ASSERT_LT(Clock::now(), deadline) << "no subscriber connection";
      std::this_thread::sleep_for(10ms);
    }
  }

  // Offers message `n` until it is taken; returns how long it waited for room.
  Clock::duration publish(std::uint32_t n) {
    const std::vector<std::uint8_t> m = numbered(n);
    const auto start = Clock::now();
    std::unique_lock lock(mutex_);
    room_ = false;
    while (!up_.offer(m)) {
      ++refused_;
      if (!woken_.wait_for(lock, 10s, [this] { return room_; })) {
        ADD_FAILURE() << "no room for message " << n << " within 10 s";
        return 10s;
      }
      room_ = false;
    }
    return Clock::now() - start;
  }

  std::uint64_t dropped() const { return up_.dropped(); }
  UpPublisher& up() { return up_; }
  std::size_t refused() const { return refused_; }

 private:
  std::string topic_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool room_ = false;
  std::size_t refused_ = 0;
  UpPublisher up_;
};

TEST(UpPublisher, ASubscriberThatReadsGetsEveryMessageInOrder) {
  // A reader held up on a loaded machine (or under a sanitizer) must not count as stalled here.
  Publisher up("/up_test_reading", 30s);
  RawSubscriber sub("/up_test_reading");
  up.wait_for_subscribers(1);
  constexpr std::uint32_t kCount = 3000;
  std::vector<std::uint32_t> got;
  std::thread reader(
      [&] { got = sub.read([](const auto& numbers) { return numbers.size() == kCount; }); });
  for (std::uint32_t n = 0; n < kCount; ++n) up.publish(n);
  reader.join();
  ASSERT_EQ(got.size(), kCount);
  for (std::uint32_t n = 0; n < kCount; ++n) ASSERT_EQ(got[n], n);
  EXPECT_EQ(up.dropped(), 0u);
  EXPECT_GT(up.refused(), 0u) << "the publisher was never held back";
}

// Every message taken is either written to the subscriber or counted as dropped, and a stalled
// subscriber holds the publisher back for about kStallLimit, once.
TEST(UpPublisher, AStalledSubscriberStopsHoldingBackAndEveryLossIsCounted) {
  Publisher up("/up_test_stalled", UpPublisher::kStallLimit);
  RawSubscriber sub("/up_test_stalled");
  up.wait_for_subscribers(1);
  constexpr std::uint32_t kCount = 600;  // 9.6 MiB: far more than the kernel buffers
  Clock::duration longest{};
  for (std::uint32_t n = 0; n < kCount; ++n) longest = std::max(longest, up.publish(n));
  // About the stall limit: it runs from the I/O thread's first look at the full queue, which may
  // come a little before the refusal; it ends at the I/O thread's next round (every 0.1 s).
  EXPECT_GE(longest, UpPublisher::kStallLimit - 500ms);
  EXPECT_LT(longest, UpPublisher::kStallLimit + 2s);

  // Reading again: what the socket and the queue held arrives, in order; the rest was counted.
  const std::vector<std::uint32_t> got = sub.read([](const auto&) { return false; });
  ASSERT_FALSE(got.empty());
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]);
  EXPECT_EQ(got.back(), kCount - 1);  // the newest is never the one dropped
  EXPECT_GT(up.dropped(), 0u);
  EXPECT_EQ(got.size() + up.dropped(), kCount);
}

// Holds roscpp's I/O thread in a poll-thread listener of its own, registered after the
// publisher's: from the next round on, UpPublisher's listener no longer comes round.
class IoThreadHold {
 public:
  IoThreadHold()
      : listener_(ros::PollManager::instance()->addPollThreadListener([this] {
          std::unique_lock lock(mutex_);
          released_.wait(lock, [this] { return !held_; });
        })) {}
  ~IoThreadHold() {
    release();
    ros::PollManager::instance()->removePollThreadListener(listener_);
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = true;
  boost::signals2::connection listener_;
};

// What the bridge's reader does when roscpp's I/O thread does not come: force() puts the message
// in the publisher's own queue anyway, which drops its oldest, counted like any other loss.
TEST(UpPublisher, WithoutTheIoThreadForcedMessagesPushOutTheOldestAndAreCounted) {
  Publisher up("/up_test_forced", 30s);
  RawSubscriber sub("/up_test_forced");
  up.wait_for_subscribers(1);
  IoThreadHold hold;
  const auto deadline = Clock::now() + 10s;
  while (!up.up().starved(300ms)) {
    ASSERT_LT(Clock::now(), deadline) << "the I/O thread still comes round";
    std::this_thread::sleep_for(10ms);
  }
  std::uint32_t n = 0;
  while (up.up().offer(numbered(n))) ++n;
  EXPECT_EQ(n, kDepth) << "its own queue takes queue_size, then refuses";
  constexpr std::uint32_t kForced = 5;
  for (std::uint32_t i = 0; i < kForced; ++i) up.up().force(numbered(n + i));
  EXPECT_EQ(up.dropped(), kForced) << "each forced message pushed out the oldest";

  hold.release();
  const std::vector<std::uint32_t> got =
      sub.read([](const auto& numbers) { return numbers.size() == kDepth; });
  EXPECT_EQ(got, (std::vector<std::uint32_t>{n + kForced - 3, n + kForced - 2, n + kForced - 1}));
  EXPECT_EQ(got.size() + up.dropped(), n + kForced);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  test_support::RosMaster master;
  return test_support::run_tests_as_node(master, "up_publisher_test");
}
