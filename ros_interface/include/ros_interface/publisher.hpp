// Publishing byte arrays on a ROS topic from asynchronous tasks.
#pragma once

#include <string>
#include <string_view>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <ros/publisher.h>

#include "platform/ndarray.hpp"
#include "platform/runtime.hpp"
#include "ros_interface/ros1.hpp"

namespace ros_interface {

class TopicPublisher {
 public:
  // Advertises `topic` as "std_msgs/UInt8MultiArray" (outgoing queue of 5, not latched) in a
  // blocking job. Fails with RosError when the library rejects it.
  static boost::asio::awaitable<RosResult<TopicPublisher>> create(const platform::Handle& rt,
                                                                 std::string_view topic);

  // Hands the array to the library as the message to_multi_array makes of it, serialized
  // straight from the array (MultiArrayWire); blocks the calling task until the library has
  // taken it.
  RosResult<platform::Unit> publish(const platform::ByteArrayView& array) const;

  static constexpr std::uint32_t kQueueSize = 5;

 private:
  explicit TopicPublisher(ros::Publisher pub) : pub_(std::move(pub)) {}
  ros::Publisher pub_;
};

}  // namespace ros_interface
