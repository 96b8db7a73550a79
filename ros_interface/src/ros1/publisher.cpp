// TopicPublisher: advertise in a blocking job, publish converted arrays.
#include "ros_interface/publisher.hpp"

#include <ros/node_handle.h>

#include "ros_interface/message.hpp"
#include "ros_interface/msg_conv/multi_array.hpp"

namespace ros_interface {

boost::asio::awaitable<RosResult<TopicPublisher>> TopicPublisher::create(const platform::Handle& rt,
                                                                         std::string_view topic) {
  auto job = [topic = std::string(topic)]() -> RosResult<TopicPublisher> {
    try {
      ros::NodeHandle nh;
      ros::Publisher pub = nh.advertise<MultiArrayMsg>(topic, kQueueSize, /*latch=*/false);
      if (!pub) return platform::Err{InterfaceError::ros_error("Failed to advertise " + topic)};
      return TopicPublisher(std::move(pub));
    } catch (const ros::Exception& e) {
      return platform::Err{InterfaceError::ros_error(e.what())};
    }
  };
  co_return co_await platform::spawn_blocking(rt, std::move(job));
}

RosResult<platform::Unit> TopicPublisher::publish(const platform::ByteArrayView& array) const {
  if (!pub_) return platform::Err{InterfaceError::ros_error("Publisher is not valid")};
  try {
    // Serialized straight from the array: the message to_multi_array would build, minus its
    // copy of the data.
    pub_.publish(MultiArrayWire{array});
  } catch (const ros::Exception& e) {
    return platform::Err{InterfaceError::ros_error(e.what())};
  }
  return platform::Unit{};
}

}  // namespace ros_interface
