// Subscribing to the bridge's byte topic, and its diagnostics. Publishing bytes: up_publisher.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <ros/publisher.h>
#include <ros/subscriber.h>

#include "platform/bytes.hpp"
#include "ros_interface/status.hpp"

namespace ros_interface {

// Receives the data of one message. Called on roscpp's thread, one call at a time; must not
// block, since that thread serves the node's other connections too.
using BytesHandler = std::function<void(platform::Bytes&&)>;

// Subscribes to `topic` (std_msgs/UInt8MultiArray, incoming queue of `queue_size`, TCP no-delay).
// Each message is handled as soon as roscpp has read it: a message whose layout is invalid is
// dropped, counted in `invalid_layouts` and reported in an ERROR line (at most one per 5 s,
// counting the ones held back); otherwise its data from data_offset on goes to `deliver`, in its
// own buffer, unless it is empty. `invalid_layouts` must outlive the subscription. Blocks on the
// master; throws RosError when the library refuses.
ros::Subscriber subscribe_bytes(const std::string& topic, std::uint32_t queue_size,
                                BytesHandler deliver, std::atomic<std::uint64_t>& invalid_layouts);

// Advertises "/diagnostics" (diagnostic_msgs/DiagnosticArray). Blocks on the master; throws
// RosError when the library refuses.
ros::Publisher advertise_diagnostics();

// Publishes `status` as a DiagnosticArray of one status, stamped with the current ROS time.
void publish_status(const ros::Publisher& publisher, const Status& status);

}  // namespace ros_interface
