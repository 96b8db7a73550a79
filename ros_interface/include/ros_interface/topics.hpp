// The bridge's topics as byte streams: advertise and publish bytes, subscribe to receive them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <ros/publisher.h>
#include <ros/subscriber.h>

#include "platform/bytes.hpp"

namespace ros_interface {

// Advertises `topic` as std_msgs/UInt8MultiArray, not latched, with an outgoing queue of
// `queue_size`. Blocks on the master; throws RosError when the library refuses.
ros::Publisher advertise_bytes(const std::string& topic, std::uint32_t queue_size);

// Publishes `data` as one UInt8MultiArray of one dimension (label "", size n, stride 1), data
// offset 0: serialized straight from `data` into roscpp's buffer, which roscpp's own thread then
// writes to the subscribers. A failed publish loses this message only, silently.
void publish_bytes(const ros::Publisher& publisher, std::span<const std::uint8_t> data);

// Receives the data of one message. Called on roscpp's thread, one call at a time; must not
// block, since that thread serves the node's other connections too.
using BytesHandler = std::function<void(platform::Bytes&&)>;

// Subscribes to `topic` (std_msgs/UInt8MultiArray, incoming queue of `queue_size`, TCP no-delay).
// Each message is handled as soon as roscpp has read it: a message whose layout is invalid is
// dropped with an ERROR line (at most one per 5 s, counting the ones held back); otherwise its
// data from data_offset on goes to `deliver`, in its own buffer, unless it is empty. Blocks on
// the master; throws RosError when the library refuses.
ros::Subscriber subscribe_bytes(const std::string& topic, std::uint32_t queue_size,
                                BytesHandler deliver);

}  // namespace ros_interface
