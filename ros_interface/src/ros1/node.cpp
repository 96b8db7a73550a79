// The ROS 1 node: start with a bounded master check, and parameter reads through the master API
// so that an absent parameter is told apart from a failed call.
#include "ros_interface/node.hpp"

#include "ros_interface/param_value.hpp"

#include <cstdlib>
#include <memory>

#include <ros/init.h>
#include <ros/master.h>
#include <ros/names.h>
#include <ros/network.h>
#include <ros/spinner.h>
#include <ros/this_node.h>
#include <xmlrpcpp/XmlRpcValue.h>


namespace ros_interface {
namespace {

using XmlRpc::XmlRpcValue;

// Master calls that wait for the master give up after this long instead of retrying forever.
const ros::WallDuration kMasterRetryTimeout(3.0);

// Serves roscpp's global callback queue: whatever roscpp does not hand to a queue of our own
// (the subscriber calls its callback on roscpp's network thread). It lives as long as the node.
std::unique_ptr<ros::AsyncSpinner> g_spinner;

// The master URI the library will use: a `__master:=` remapping, else ROS_MASTER_URI.
std::string master_uri(const std::vector<std::string>& args) {
  constexpr std::string_view kRemap = "__master:=";
  for (const auto& a : args) {
    if (std::string_view(a).starts_with(kRemap)) return a.substr(kRemap.size());
  }
  const char* env = std::getenv("ROS_MASTER_URI");
  return env ? env : "";
}


// Why a master call failed: the master's own status when it answered, else the transport.
std::string call_failure(const char* method, XmlRpcValue& response) {
  if (response.getType() == XmlRpcValue::TypeArray && response.size() >= 2 &&
      response[0].getType() == XmlRpcValue::TypeInt &&
      response[1].getType() == XmlRpcValue::TypeString) {
    return std::string("XML-RPC call [") + method + "] returned an error (" +
           std::to_string(static_cast<int>(response[0])) +
           "): " + static_cast<std::string&>(response[1]);
  }
  return std::string("XML-RPC call [") + method + "] to the ROS master at [" +
         ros::master::getURI() + "] failed";
}

// The parameter's value, or nothing when the parameter server has none.
std::optional<XmlRpcValue> fetch_param(const std::string& full_name) {
  std::string resolved;
  try {
    resolved = ros::names::resolve(full_name);
  } catch (const ros::InvalidNameException&) {
    throw RosError("Invalid parameter name format");
  }

  XmlRpcValue args, response, payload;
  args[0] = ros::this_node::getName();
  args[1] = resolved;
  // One attempt each: the master answered a moment ago, and a failure must not turn into a wait.
  if (!ros::master::execute("hasParam", args, response, payload, false)) {
    throw RosError(call_failure("hasParam", response));
  }
  if (payload.getType() != XmlRpcValue::TypeBoolean) {
    throw RosError("XML-RPC call [hasParam] returned a " +
                   std::string(xmlrpc_type_name(payload.getType())) + " instead of a boolean");
  }
  if (!static_cast<bool&>(payload)) return std::nullopt;

  XmlRpcValue value;
  if (!ros::master::execute("getParam", args, response, value, false)) {
    throw RosError(call_failure("getParam", response));
  }
  return value;
}

// Where a parameter is looked up, in order: the node's private name (~name), then the absolute
// "/<node_name>/<name>", which is the same name for the node under its default name in the root
// namespace. Two bridges on one master tell their parameters apart by their private names.
std::vector<std::string> lookup_names(std::string_view node_name, std::string_view name) {
  std::vector<std::string> names{ros::this_node::getName() + "/" + std::string(name)};
  std::string absolute = "/" + std::string(node_name) + "/" + std::string(name);
  if (absolute != names.front()) names.push_back(std::move(absolute));
  return names;
}

// The value at the first name of lookup_names() that the parameter server has, decoded with
// `decode` (which names the parameter where it was found when the type is wrong).
template <class T, class Decode>
std::optional<T> read_param(std::string_view node_name, std::string_view name, Decode decode) {
  for (const std::string& full : lookup_names(node_name, name)) {
    if (auto value = fetch_param(full)) return decode(*value, full);
  }
  return std::nullopt;
}

}  // namespace

void start_node(const std::string& node_name, const std::vector<std::string>& args) {
  // roscpp aborts the process on a missing or malformed master URI; report those instead.
  const std::string uri = master_uri(args);
  if (uri.empty()) {
    throw RosError("ROS_MASTER_URI is not defined in the environment");
  }
  std::string host;
  uint32_t port = 0;
  if (!ros::network::splitURI(uri, host, port)) {
    throw RosError("Couldn't parse the master URI [" + uri + "] into a host:port pair");
  }

  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  int argc = static_cast<int>(argv.size());
  try {
    ros::init(argc, argv.data(), node_name, ros::init_options::NoSigintHandler);
  } catch (const ros::Exception& e) {
    throw RosError(e.what());
  }

  ros::master::setRetryTimeout(kMasterRetryTimeout);
  if (!ros::master::check()) {
    throw RosError("Could not contact the ROS master at [" + uri + "]");
  }
  try {
    ros::start();
  } catch (const ros::Exception& e) {
    throw RosError(e.what());
  }
  g_spinner = std::make_unique<ros::AsyncSpinner>(1);
  g_spinner->start();
}

void stop_node() {
  if (g_spinner) {
    g_spinner->stop();
    g_spinner.reset();
  }
  if (ros::isStarted()) ros::shutdown();
}

template <>
std::optional<bool> get_param<bool>(std::string_view node_name, std::string_view name) {
  return read_param<bool>(node_name, name, decode_bool_param);
}

template <>
std::optional<int> get_param<int>(std::string_view node_name, std::string_view name) {
  return read_param<int>(node_name, name, decode_int_param);
}

template <>
std::optional<std::string> get_param<std::string>(std::string_view node_name,
                                                  std::string_view name) {
  return read_param<std::string>(node_name, name, decode_string_param);
}

template <>
std::optional<std::map<std::string, std::string>> get_param<std::map<std::string, std::string>>(
    std::string_view node_name, std::string_view name) {
  return read_param<std::map<std::string, std::string>>(node_name, name, decode_string_map_param);
}

}  // namespace ros_interface
