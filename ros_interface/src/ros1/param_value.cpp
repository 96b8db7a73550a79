// Parameter values and the package's error type: no ROS node needed, so fuzzers link this alone.
#include "ros_interface/param_value.hpp"

#include "platform/text.hpp"

namespace ros_interface {
namespace {

using XmlRpc::XmlRpcValue;

InterfaceError type_mismatch(std::string_view full_name, const char* expected,
                             const XmlRpcValue& value) {
  return InterfaceError::ros_error("Parameter [" + std::string(full_name) +
                                   "] has the wrong type: expected " + expected + ", found " +
                                   xmlrpc_type_name(value.getType()));
}

}  // namespace

InterfaceError InterfaceError::ros_error(std::string description) {
  return InterfaceError(Kind::RosError, std::move(description));
}

InterfaceError InterfaceError::parameter_not_found(std::string name) {
  return InterfaceError(Kind::ParameterNotFound, std::move(name));
}

std::string InterfaceError::debug() const {
  const char* variant = kind_ == Kind::RosError ? "RosError" : "ParameterNotFound";
  return std::string(variant) + "(" + platform::debug_quoted(text_) + ")";
}

const char* xmlrpc_type_name(XmlRpcValue::Type type) {
  switch (type) {
    case XmlRpcValue::TypeBoolean:
      return "boolean";
    case XmlRpcValue::TypeInt:
      return "int";
    case XmlRpcValue::TypeDouble:
      return "double";
    case XmlRpcValue::TypeString:
      return "string";
    case XmlRpcValue::TypeDateTime:
      return "datetime";
    case XmlRpcValue::TypeBase64:
      return "base64";
    case XmlRpcValue::TypeArray:
      return "array";
    case XmlRpcValue::TypeStruct:
      return "struct";
    case XmlRpcValue::TypeInvalid:
      break;
  }
  return "invalid";
}

RosResult<bool> decode_bool_param(const XmlRpcValue& value, std::string_view full_name) {
  if (value.getType() == XmlRpcValue::TypeBoolean) return static_cast<const bool&>(value);
  if (value.getType() == XmlRpcValue::TypeString) {
    const auto& s = static_cast<const std::string&>(value);
    if (s == "true") return true;
    if (s == "false") return false;
    return platform::Err{InterfaceError::ros_error(
        "Parameter [" + std::string(full_name) +
        "] has the wrong type: expected a boolean, found the string " + platform::debug_quoted(s))};
  }
  return platform::Err{type_mismatch(full_name, "a boolean", value)};
}

RosResult<std::string> decode_string_param(const XmlRpcValue& value, std::string_view full_name) {
  if (value.getType() == XmlRpcValue::TypeString) return static_cast<const std::string&>(value);
  return platform::Err{type_mismatch(full_name, "a string", value)};
}

}  // namespace ros_interface
