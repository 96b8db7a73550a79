// The ROS side of the link: the upstream queue to "/ws_up", "/ws_down" to the downstream queue.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

#include "platform/channel.hpp"
#include "platform/ndarray.hpp"
#include "platform/runtime.hpp"

namespace ros_handler {

// One message as it crosses the queues: owned bytes, never interpreted.
using ByteMessage = platform::Bytes;

inline constexpr const char* kUpTopic = "/ws_up";
inline constexpr const char* kDownTopic = "/ws_down";

// Publishes every non-empty byte message of the upstream queue on "/ws_up" as a one-dimensional
// array. Failing to advertise is fatal; a failed publish loses that message silently. Ends
// quietly once every sending end of the queue is gone.
boost::asio::awaitable<void> run_ws_up_publisher(platform::Handle rt,
                                                 platform::Receiver<ByteMessage> upstream);

// Puts the data of every "/ws_down" message (from its data offset on) into the downstream
// queue, skipping empty ones. Failing to subscribe is fatal. Ends quietly once the queue has no
// receiving end.
boost::asio::awaitable<void> run_ws_down_subscriber(platform::Handle rt,
                                                    platform::Sender<ByteMessage> downstream);

}  // namespace ros_handler
