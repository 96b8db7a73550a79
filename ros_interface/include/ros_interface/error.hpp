// The error of the ROS interface: the client library reported a failure.
#pragma once

#include <stdexcept>
#include <string>

namespace ros_interface {

// Thrown when the ROS client library fails (node start, a master call, a parameter of the wrong
// type, advertising, subscribing). Fatal for the bridge: what() is the debug form that the crash
// report shows, `RosError("<description>")`.
class RosError : public std::runtime_error {
 public:
  explicit RosError(std::string description);
  const std::string& description() const { return description_; }

 private:
  std::string description_;
};

}  // namespace ros_interface
