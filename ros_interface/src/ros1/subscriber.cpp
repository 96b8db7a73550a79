// TopicSubscriber: subscribe in a blocking job; the callback converts and never waits.
#include "ros_interface/subscriber.hpp"

#include <chrono>

#include <ros/callback_queue.h>
#include <ros/callback_queue_interface.h>
#include <ros/console.h>
#include <ros/node_handle.h>
#include <ros/subscribe_options.h>
#include <ros/transport_hints.h>

#include "platform/fatal.hpp"
#include "ros_interface/msg_conv/multi_array.hpp"

namespace ros_interface {
namespace {

// At most one line per period about dropped messages, however many arrive. Wall time, so that
// a simulated clock that stands still cannot silence it.
constexpr std::chrono::seconds kDropLogPeriod{5};

// Calls a subscription's callback right where roscpp hands it over: on roscpp's network thread,
// which has just read the message. Through the global queue, every message would first wake the
// spinner's thread, one more thread hand-off on its way to the server. The callback never waits,
// so the network thread is held only for the conversion (which delays roscpp's other traffic,
// /ws_up included, by as much). The subscription does not allow concurrent callbacks, so roscpp
// declines a call (TryAgain) while another is running; such a call goes to the global queue,
// where the spinner makes it later, and message order holds because each call takes the oldest
// message of roscpp's queue for the subscription.
class InlineCallbackQueue final : public ros::CallbackQueueInterface {
 public:
  void addCallback(const ros::CallbackInterfacePtr& callback, uint64_t owner_id) override {
    if (callback->ready() && callback->call() != ros::CallbackInterface::TryAgain) return;
    ros::getGlobalCallbackQueue()->addCallback(callback, owner_id);
  }
  void removeByID(uint64_t owner_id) override {
    ros::getGlobalCallbackQueue()->removeByID(owner_id);
  }
};

// Never destroyed: roscpp's own objects, which refer to it, are torn down after this file's.
InlineCallbackQueue& inline_queue() {
  static auto* queue = new InlineCallbackQueue;
  return *queue;
}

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
      ros::SubscribeOptions options;
      options.initByFullCallbackType<const MultiArrayMsg::Ptr&>(topic, kQueueSize, callback);
      options.transport_hints = ros::TransportHints().tcpNoDelay();
      options.callback_queue = &inline_queue();
      ros::Subscriber sub = nh.subscribe(options);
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
