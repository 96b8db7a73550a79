// The /ws_up publisher: it takes a message only when a subscriber connection has room for it, so
// that a burst waits in the server's TCP window instead of being dropped from roscpp's queues.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <ros/publisher.h>
#include <boost/signals2/connection.hpp>

namespace ros_interface {

class UpPublisher {
 public:
  // Advertises `topic` as std_msgs/UInt8MultiArray, not latched, with a queue of `queue_size`
  // messages per subscriber connection. `on_room` is called on roscpp's I/O thread, once, after
  // offer() has refused a message and a connection has room again; it must not block. Blocks on
  // the master; throws RosError when the library refuses.
  UpPublisher(const std::string& topic, std::uint32_t queue_size, std::function<void()> on_room);
  ~UpPublisher();
  UpPublisher(const UpPublisher&) = delete;
  UpPublisher& operator=(const UpPublisher&) = delete;

  // Publishes `data` as one UInt8MultiArray of one dimension (label "", size n, stride 1), data
  // offset 0, serialized straight from `data` (the one copy): true. False, with nothing copied,
  // when every subscriber connection that keeps taking messages already has queue_size of them
  // waiting (those the bridge holds for it included); on_room follows. A connection that has
  // taken nothing for kStallLimit while full holds nothing back until it takes a message again,
  // and loses the oldest of its queue meanwhile. Without subscribers the message goes nowhere, as
  // on any ROS topic, and offer() returns true.
  bool offer(std::span<const std::uint8_t> data);

  // The messages /ws_up subscriber connections lost to a full queue, summed over connections.
  // Any thread.
  std::uint64_t dropped() const;

  static constexpr std::chrono::seconds kStallLimit{1};

 private:
  struct Shared;

  ros::Publisher publisher_;
  std::shared_ptr<Shared> shared_;  // with roscpp's I/O thread
  boost::signals2::connection listener_;
};

}  // namespace ros_interface
