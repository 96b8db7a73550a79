// The ROS 1 node: start, stop and typed parameter reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "ros_interface/error.hpp"

namespace ros_interface {

// Starts the ROS node `node_name` with the library's own interrupt handling off. `args` is the
// process's command line (program name first), from which the library takes remapping arguments.
// Blocking. Fails with RosError when the master cannot be reached or the library rejects the
// start; never waits for a master that is not there.
RosResult<platform::Unit> start_node(const std::string& node_name,
                                     const std::vector<std::string>& args);

// Stops the node started by start_node: no more subscription callbacks, and the node's topics
// and the node itself are unregistered from the master. Does nothing when no node runs. Call it
// before the runtime that callbacks deliver to goes away.
void stop_node();

// Starts the node and loads the parameter record with `load` in one blocking job, awaited without
// blocking the caller's thread. `load` receives the node name.
template <class P>
boost::asio::awaitable<RosResult<P>> init_node(const platform::Handle& rt,
                                               std::string_view node_name,
                                               std::vector<std::string> args,
                                               RosResult<P> (*load)(const std::string&)) {
  // A named job, not a temporary: g++ 12 corrupts init-captures of a lambda created inside a
  // co_await expression.
  auto job = [name = std::string(node_name), args = std::move(args), load]() -> RosResult<P> {
    if (auto started = start_node(name, args); !started) return platform::Err{started.error()};
    return load(name);
  };
  co_return co_await platform::spawn_blocking(rt, std::move(job));
}

// Reads the parameter "/<node_name>/<name>" (blocking; needs a started node). Fails with
// ParameterNotFound(name) when the parameter server has no such parameter, and with RosError when
// the name is rejected, a call to the master fails or the value has another type. A boolean
// accepts an XML-RPC boolean or the strings "true" and "false"; a text only an XML-RPC string.
template <class T>
RosResult<T> get_param(std::string_view node_name, std::string_view name);

template <>
RosResult<bool> get_param<bool>(std::string_view node_name, std::string_view name);
template <>
RosResult<std::string> get_param<std::string>(std::string_view node_name, std::string_view name);

}  // namespace ros_interface
