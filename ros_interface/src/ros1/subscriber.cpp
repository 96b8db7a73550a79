// TopicSubscriber: subscribe in a blocking job; the callback converts and never waits.
#include "ros_interface/subscriber.hpp"

#include <chrono>

#include <ros/console.h>
#include <ros/node_handle.h>
#include <ros/transport_hints.h>

#include "platform/fatal.hpp"
#include "ros_interface/msg_conv/multi_array.hpp"

namespace ros_interface {
namespace {

// At most one line per period about dropped messages, however many arrive. Wall time, so that
// a simulated clock that stands still cannot silence it.
constexpr std::chrono::seconds kDropLogPeriod{5};

}  // namespace

void SubscriptionCallback::operator()(const MultiArrayMsg::Ptr& msg) {
  auto array = from_multi_array(std::move(*msg));
  if (!array) {
    // Another node's bad message must not take the bridge down: drop it and say why.
    report_drop(array.error().describe());
    return;
  }
  // Full or without receiver: the array is dropped; the library's thread never waits.
  (void)queue_.try_send(std::move(array).value());
}

void SubscriptionCallback::report_drop(const std::string& why) {
  const auto now = std::chrono::steady_clock::now();
  if (last_report_ && now - *last_report_ < kDropLogPeriod) {
    ++unreported_;
    return;
  }
  if (unreported_ > 0) {
    ROS_ERROR("Dropped an invalid UInt8MultiArray message: %s (and %zu more since the last report)",
              why.c_str(), unreported_);
  } else {
    ROS_ERROR("Dropped an invalid UInt8MultiArray message: %s", why.c_str());
  }
  last_report_ = now;
  unreported_ = 0;
}

boost::asio::awaitable<RosResult<TopicSubscriber>> TopicSubscriber::create(
    const platform::Handle& rt, std::string_view topic) {
  auto job = [topic = std::string(topic)]() -> RosResult<TopicSubscriber> {
    auto [sender, receiver] = platform::channel<platform::ByteArray>(kArrayQueueCapacity);
    try {
      ros::NodeHandle nh;
      boost::function<void(const MultiArrayMsg::Ptr&)> callback =
          SubscriptionCallback(std::move(sender));
      ros::Subscriber sub = nh.subscribe<MultiArrayMsg, const MultiArrayMsg::Ptr&>(
          topic, kQueueSize, callback, ros::VoidConstPtr(), ros::TransportHints().tcpNoDelay());
      if (!sub) return platform::Err{InterfaceError::ros_error("Failed to subscribe to " + topic)};
      return TopicSubscriber(std::move(sub), std::move(receiver));
    } catch (const ros::Exception& e) {
      return platform::Err{InterfaceError::ros_error(e.what())};
    }
  };
  co_return co_await platform::spawn_blocking(rt, std::move(job));
}

boost::asio::awaitable<platform::ByteArray> TopicSubscriber::recv() {
  std::optional<platform::ByteArray> array = co_await queue_.recv();
  if (!array) platform::fatal("the subscription's array queue ended while subscribed");
  co_return std::move(*array);
}

}  // namespace ros_interface
