// Receiving a ROS topic's messages, as byte arrays, in an asynchronous task.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <ros/subscriber.h>
#include <boost/asio/awaitable.hpp>

#include "platform/channel.hpp"
#include "platform/ndarray.hpp"
#include "platform/runtime.hpp"
#include "ros_interface/message.hpp"
#include "ros_interface/ros1.hpp"

namespace ros_interface {

// Runs on roscpp's network thread for every received message, as soon as it is read: converts
// it and offers it to the adapter's queue without waiting. A full queue or a gone receiver drops
// the array silently; a message that cannot be converted is dropped with a (throttled) ERROR line
// naming the reason.
class SubscriptionCallback {
 public:
  explicit SubscriptionCallback(platform::Sender<platform::ByteArray> queue)
      : queue_(std::move(queue)) {}
  // The message is this subscription's alone (the library copies only for a second callback):
  // its data becomes the array's buffer without a copy.
  void operator()(const MultiArrayMsg::Ptr& msg);

 private:
  void report_drop(const std::string& why);

  platform::Sender<platform::ByteArray> queue_;
  // The library calls one subscription's callback from one thread at a time.
  std::optional<std::chrono::steady_clock::time_point> last_report_;
  std::size_t unreported_ = 0;
};

class TopicSubscriber {
 public:
  // Subscribes to `topic` ("std_msgs/UInt8MultiArray", incoming queue of 5, TCP no-delay) in a
  // blocking job. Fails with RosError when the library rejects it. Since the callback is called
  // as each message arrives, the incoming queue holds at most the message being converted.
  static boost::asio::awaitable<RosResult<TopicSubscriber>> create(const platform::Handle& rt,
                                                                   std::string_view topic);

  // The next received array, in arrival order. Never reports an end: the queue cannot end
  // while this adapter holds the subscription, and if it does all the same that is fatal.
  boost::asio::awaitable<platform::ByteArray> recv();

  static constexpr std::uint32_t kQueueSize = 5;
  static constexpr std::size_t kArrayQueueCapacity = 5;

 private:
  TopicSubscriber(ros::Subscriber sub, platform::Receiver<platform::ByteArray> queue)
      : sub_(std::move(sub)), queue_(std::move(queue)) {}
  ros::Subscriber sub_;
  platform::Receiver<platform::ByteArray> queue_;
};

}  // namespace ros_interface
