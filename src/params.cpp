// Loading and the debug form of the bridge parameters.
#include "params.hpp"

#include "platform/text.hpp"
#include "ros_interface/node.hpp"

Params Params::load(const std::string& node_name) {
  Params p;
  p.read_only = ros_interface::get_param<bool>(node_name, "read_only").value_or(false);
  p.url = ros_interface::get_param<std::string>(node_name, "url").value_or("");
  return p;
}

std::string Params::debug() const {
  return std::string("Params { read_only: ") + (read_only ? "true" : "false") +
         ", url: " + platform::debug_quoted(url) + " }";
}
