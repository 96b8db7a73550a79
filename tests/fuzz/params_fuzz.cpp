// libFuzzer target: a parameter value as the master sends it (XML-RPC), decoded as the node's
// boolean and text parameters, and a decoded text handled as the WebSocket URL: parsed, and
// masked for the log.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <xmlrpcpp/XmlRpcValue.h>

#include "abort_on_fatal.hpp"
#include "platform/text.hpp"
#include "ros_interface/param_value.hpp"
#include "ws_url.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same_target(const ws_url::Target& a, const ws_url::Target& b) {
  return a.host == b.host && a.port == b.port && a.host_header == b.host_header &&
         a.resource == b.resource;
}

bool has_control_bytes(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20) return true;
  }
  return false;
}

// The URL invariants: masking is stable, keeps what the connection uses, and hides the
// password; a parsed URL names a host, a port in range and a request target.
void check_url(const std::string& url) {
  const auto target = ws_url::parse(url);
  const std::string shown = ws_url::redact_password(url);
  check(ws_url::redact_password(shown) == shown);
  if (target) {
    check(!target->host.empty());
    const int port = std::stoi(target->port);
    check(port >= 1 && port <= 65535);
    check(!target->resource.empty() && target->resource.front() == '/');
    const auto masked = ws_url::parse(shown);
    check(masked.ok() && same_target(*target, *masked));
  }
  // The log shows the parameters quoted: one line, whatever the parameter held.
  check(!has_control_bytes(platform::debug_quoted(shown)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  // The input as a URL directly as well, so that mutations reach the URL code without XML.
  check_url(xml);
  int offset = 0;
  const XmlRpc::XmlRpcValue value(xml, &offset);

  const auto flag = ros_interface::decode_bool_param(value, "/pelmar_bridge/read_only");
  const bool is_bool = value.getType() == XmlRpc::XmlRpcValue::TypeBoolean;
  const bool is_string = value.getType() == XmlRpc::XmlRpcValue::TypeString;
  if (is_bool) check(flag.ok() && *flag == static_cast<const bool&>(value));
  if (is_string) {
    const auto& s = static_cast<const std::string&>(value);
    check(flag.ok() == (s == "true" || s == "false"));
    if (flag.ok()) check(*flag == (s == "true"));
  }
  if (!is_bool && !is_string) check(!flag.ok());
  if (!flag.ok()) check(!has_control_bytes(flag.error().debug()));

  const auto url = ros_interface::decode_string_param(value, "/pelmar_bridge/url");
  check(url.ok() == is_string);
  if (!url.ok()) {
    check(url.error().kind() == ros_interface::InterfaceError::Kind::RosError);
    return 0;
  }
  check_url(*url);
  return 0;
}
