// One diagnostic status as plain data: what the bridge reports on /diagnostics.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ros_interface {

// diagnostic_msgs/DiagnosticStatus without ROS types.
struct Status {
  enum class Level : std::uint8_t { Ok = 0, Warn = 1, Error = 2 };  // the message's own values
  Level level = Level::Ok;
  std::string name;
  std::string message;
  std::string hardware_id;
  std::vector<std::pair<std::string, std::string>> values;  // key, value
};

}  // namespace ros_interface
