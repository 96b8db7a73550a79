// The publisher task for "/ws_up" and the subscriber task for "/ws_down".
#include "ros_handler.hpp"

#include "platform/fatal.hpp"
#include "ros_interface/publisher.hpp"
#include "ros_interface/subscriber.hpp"

namespace ros_handler {

boost::asio::awaitable<void> run_ws_up_publisher(platform::Handle rt,
                                                 platform::Receiver<ByteMessage> upstream) {
  auto publisher = co_await ros_interface::TopicPublisher::create(rt, kUpTopic);
  if (!publisher) platform::fatal(publisher.error().debug());

  while (std::optional<ByteMessage> message = co_await upstream.recv()) {
    if (message->empty()) continue;
    const std::uint64_t n = message->size();
    // One axis of n bytes over the message's own buffer: no copy until the ROS message.
    auto array = platform::ByteArray::standard({n}, std::move(*message));
    platform::expect(array.ok(), "a byte message always forms a one-dimensional array");
    (void)publisher->publish(array->view());  // a failed publish loses this message only
  }
}

boost::asio::awaitable<void> run_ws_down_subscriber(platform::Handle rt,
                                                    platform::Sender<ByteMessage> downstream) {
  auto subscriber = co_await ros_interface::TopicSubscriber::create(rt, kDownTopic);
  if (!subscriber) platform::fatal(subscriber.error().debug());

  for (;;) {
    ByteMessage message = (co_await subscriber->recv()).into_buffer();
    if (message.empty()) continue;
    if (!co_await downstream.send(std::move(message))) co_return;  // the writer is gone
  }
}

}  // namespace ros_handler
