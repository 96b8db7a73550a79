// The bridge parameters, read once from the ROS parameter server at start-up.
#pragma once

#include <string>

struct Params {
  bool read_only = false;  // when true, nothing is forwarded from "/ws_down" to the server
  std::string url;         // the WebSocket server

  // Reads "/<node_name>/read_only" (default false), then "/<node_name>/url" (default ""). Needs a
  // started node; blocks on the master. Throws ros_interface::RosError at the first failure
  // other than an absent parameter.
  static Params load(const std::string& node_name);

  // `Params { read_only: false, url: "..." }`, the URL quoted and escaped.
  std::string debug() const;
};
