// Decoding a value of the parameter server into the types the node reads.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <xmlrpcpp/XmlRpcValue.h>

#include "ros_interface/error.hpp"

namespace ros_interface {

// The XML-RPC type's name as errors show it: "boolean", "int", ..., "invalid".
const char* xmlrpc_type_name(XmlRpc::XmlRpcValue::Type type);

// An XML-RPC boolean, or the strings "true" and "false". Throws RosError naming `full_name` (the
// parameter's full name) and what was found for anything else.
bool decode_bool_param(const XmlRpc::XmlRpcValue& value, std::string_view full_name);

// An XML-RPC int only. Throws RosError naming `full_name` and the type found otherwise.
int decode_int_param(const XmlRpc::XmlRpcValue& value, std::string_view full_name);

// An XML-RPC string only. Throws RosError naming `full_name` and the type found otherwise.
std::string decode_string_param(const XmlRpc::XmlRpcValue& value, std::string_view full_name);

// An XML-RPC struct whose values are all strings. Throws RosError naming `full_name` (and the
// key, for a value of another type) otherwise.
std::map<std::string, std::string> decode_string_map_param(const XmlRpc::XmlRpcValue& value,
                                                           std::string_view full_name);

}  // namespace ros_interface
