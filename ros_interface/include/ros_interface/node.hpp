// The ROS 1 node: start, stop and typed parameter reads. Every call here blocks on the master.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ros_interface/error.hpp"

namespace ros_interface {

// Starts the ROS node `node_name` with the library's own interrupt handling off, and a spinner
// thread for roscpp's global callback queue. `args` is the process's command line (program name
// first), from which the library takes remapping arguments. Throws RosError when the master
// cannot be reached or the library rejects the start; never waits for a master that is not there.
void start_node(const std::string& node_name, const std::vector<std::string>& args);

// Stops the node: no callback runs after it returns, and the node's topics and the node itself
// are unregistered from the master. Does nothing when no node runs.
void stop_node();

// Reads the parameter `name` at the node's private name (~name), else at "/<node_name>/<name>"
// (needs a started node); nothing when the parameter server has neither. Throws RosError when a
// name is rejected, a call to the master fails or the value has another type. A boolean accepts
// an XML-RPC boolean or the strings "true" and "false"; an integer only an XML-RPC int; a text
// only an XML-RPC string.
template <class T>
std::optional<T> get_param(std::string_view node_name, std::string_view name);

template <>
std::optional<bool> get_param<bool>(std::string_view node_name, std::string_view name);
template <>
std::optional<int> get_param<int>(std::string_view node_name, std::string_view name);
template <>
std::optional<std::string> get_param<std::string>(std::string_view node_name,
                                                  std::string_view name);
// A dictionary of strings.
template <>
std::optional<std::map<std::string, std::string>> get_param<std::map<std::string, std::string>>(
    std::string_view node_name, std::string_view name);

}  // namespace ros_interface
