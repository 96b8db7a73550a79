// The /ws_up publisher: it takes a message when a subscriber connection has room for it, so that
// a burst waits in the server's TCP window instead of being dropped from roscpp's queues.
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
  // A connection that has taken no message from its full queue for this long no longer holds
  // the publisher back, until it takes one again.
  static constexpr std::chrono::milliseconds kStallLimit{1000};

  // Advertises `topic` as std_msgs/UInt8MultiArray, not latched, with a queue of `queue_size`
  // (at least 1) messages per subscriber connection. `on_room` is called on roscpp's I/O thread,
  // once, after offer() has refused a message and a connection has room again; it must not wait
  // for a thread that may be destroying the publisher. Blocks on the master; throws RosError
  // when the library refuses.
  UpPublisher(const std::string& topic, std::uint32_t queue_size, std::function<void()> on_room,
              std::chrono::milliseconds stall_limit = kStallLimit);
  // on_room is not called once this returns.
  ~UpPublisher();
  UpPublisher(const UpPublisher&) = delete;
  UpPublisher& operator=(const UpPublisher&) = delete;

  // Publishes `data` as one UInt8MultiArray of one dimension (label "", size n, stride 1), data
  // offset 0, serialized straight from `data` (the one copy): true. False, with nothing copied,
  // when the subscriber connection with the most room, among those that still write, already
  // has queue_size messages waiting (those the publisher holds for it included); on_room
  // follows. The other connections lose the oldest of their queue when they fall behind it, as
  // with any ROS publisher, and dropped() counts it. Without subscribers the message goes
  // nowhere, as on any ROS topic, and offer() returns true.
  bool offer(std::span<const std::uint8_t> data);

  // True when roscpp's I/O thread, which moves messages into the connections' queues and calls
  // on_room, has not come round for longer than `quiet`: a flood it keeps reading holds it.
  bool starved(std::chrono::milliseconds quiet) const;

  // Takes `data` whatever the room, for a caller that waited for room longer than a stalled
  // connection holds it, or finds the I/O thread starved: into the publisher's own queue, whose
  // oldest message is dropped and counted when it holds queue_size. Nothing goes out before the
  // I/O thread comes round again.
  void force(std::span<const std::uint8_t> data);

  // The messages /ws_up subscriber connections lost to a full queue, summed over connections,
  // and those force() dropped. Any thread.
  std::uint64_t dropped() const;

 private:
  struct Shared;

  ros::Publisher publisher_;
  std::shared_ptr<Shared> shared_;  // with roscpp's I/O thread
  boost::signals2::connection listener_;
};

}  // namespace ros_interface
