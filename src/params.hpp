// The bridge parameters, read once from the ROS parameter server at start-up.
#pragma once

#include <string>

#include "ros_interface/ros1.hpp"

struct Params {
  bool read_only = false;  // when true, nothing is forwarded from "/ws_down" to the server
  std::string url;         // the WebSocket server, handed to the client unchanged

  // Reads "/<node_name>/read_only" (default false) and then "/<node_name>/url" (default "").
  // An absent parameter takes its default; any other failure stops the load with that error.
  static ros_interface::RosResult<Params> load(const std::string& node_name);

  // `Params { read_only: false, url: "..." }`, the URL quoted and escaped.
  std::string debug() const;
};
