// std_msgs/UInt8MultiArray for the bench's roscpp nodes, usable from C++20: the bridge's own
// allocator (header-only), so that the tools build with any tree and measure any bridge.
#pragma once

#include <std_msgs/UInt8MultiArray.h>

#include "platform/bytes.hpp"

namespace bench {

// Type name, MD5 sum and wire format are those of the ordinary message.
using Msg = std_msgs::UInt8MultiArray_<platform::RebindAllocator<void>>;

}  // namespace bench
