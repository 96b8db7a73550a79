// Parameter values and the package's error: no ROS node needed, so fuzzers link this alone.
#include "ros_interface/param_value.hpp"

#include "platform/text.hpp"

namespace ros_interface {
namespace {

using XmlRpc::XmlRpcValue;

// Builds the error without throwing it, so each caller throws it itself. The message names the
// parameter's full name, the expected type and the type name found, e.g. "expected an integer,
// found double".
RosError type_mismatch(std::string_view full_name, const char* expected,
                       const XmlRpcValue& value) {
  return RosError("Parameter [" + std::string(full_name) +
                                   "] has the wrong type: expected " + expected + ", found " +
                                   xmlrpc_type_name(value.getType()));
}

}  // namespace

// what() carries the description quoted by platform::debug_quoted inside "RosError(...)", while
// description_ keeps the unquoted text.
RosError::RosError(std::string description)
    : std::runtime_error("RosError(" + platform::debug_quoted(description) + ")"),
      description_(std::move(description)) {}

// Gives each XmlRpcValue type a word for error messages; TypeInvalid, and any value outside the
// enum, falls through to "invalid".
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

// Takes a real boolean, or exactly the strings "true" and "false"; the match is case-sensitive, so
// "True" is refused. A refused string gets its own message quoting it, and other types go through
// type_mismatch.
bool decode_bool_param(const XmlRpcValue& value, std::string_view full_name) {
  if (value.getType() == XmlRpcValue::TypeBoolean) return static_cast<const bool&>(value);
  if (value.getType() == XmlRpcValue::TypeString) {
    const auto& s = static_cast<const std::string&>(value);
    if (s == "true") return true;
    if (s == "false") return false;
    throw RosError("Parameter [" + std::string(full_name) +
                   "] has the wrong type: expected a boolean, found the string " +
                   platform::debug_quoted(s));
  }
  throw type_mismatch(full_name, "a boolean", value);
}

// Only a struct is accepted, and every member must be a string. The first bad member fails the
// whole decode with its path: member "b" of "/n/m" holding an int is reported as "/n/m/b".
std::map<std::string, std::string> decode_string_map_param(const XmlRpcValue& value,
                                                           std::string_view full_name) {
  if (value.getType() != XmlRpcValue::TypeStruct) {
    throw type_mismatch(full_name, "a dictionary of strings", value);
  }
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : value) {
    if (item.getType() != XmlRpcValue::TypeString) {
      throw type_mismatch(std::string(full_name) + "/" + key, "a string", item);
    }
    out.emplace(key, static_cast<const std::string&>(item));
  }
  return out;
}

// Only TypeInt passes; a double such as 3.0 is refused, not converted.
int decode_int_param(const XmlRpcValue& value, std::string_view full_name) {
  if (value.getType() == XmlRpcValue::TypeInt) return static_cast<const int&>(value);
  throw type_mismatch(full_name, "an integer", value);
}

// Other types are refused rather than turned into text.
std::string decode_string_param(const XmlRpcValue& value, std::string_view full_name) {
  if (value.getType() == XmlRpcValue::TypeString) return static_cast<const std::string&>(value);
  throw type_mismatch(full_name, "a string", value);
}

}  // namespace ros_interface
