// libFuzzer target: a parameter value as the master sends it (XML-RPC), decoded as the node's
// boolean and text parameters, and a decoded text handled as the WebSocket URL: parsed, and
// masked for the log.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <xmlrpcpp/XmlRpcValue.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "abort_on_fatal.hpp"
#include "headers.hpp"
#include "platform/text.hpp"
#include "ros_interface/error.hpp"
#include "ros_interface/param_value.hpp"
#include "ws_url.hpp"

namespace {

constexpr std::string_view kFlagName = "/pelmar_bridge/read_only";
constexpr std::string_view kUrlName = "/pelmar_bridge/url";
constexpr std::string_view kHeadersName = "/pelmar_bridge/headers";
constexpr std::string_view kQueueName = "/pelmar_bridge/queue_size";

void check(bool ok) {
  if (!ok) std::abort();
}

bool same_target(const ws_url::Target& a, const ws_url::Target& b) {
  return a.host == b.host && a.port == b.port && a.host_header == b.host_header &&
         a.resource == b.resource;
}

bool has_control_bytes(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20) return true;
  }
  return false;
}

// Text that goes on the request line or in a header field: printable ASCII, no blank.
bool is_request_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// The URL invariants: masking is stable, keeps what the connection uses, and hides the
// password; a parsed URL names a host, a port in range and a request target, none of which can
// break the request it goes into; a URL that does not parse gives a UrlError and nothing else.
void check_url(const std::string& url) {
  boost::system::error_code ec;
  const ws_url::Target target = ws_url::parse(url, ec);
  const std::string shown = ws_url::redact_password(url);
  check(ws_url::redact_password(shown) == shown);
  if (!ec) {
    check(!target.host.empty());
    const int port = std::stoi(target.port);
    check(port >= 1 && port <= 65535);
    check(!target.resource.empty() && target.resource.front() == '/');
    check(is_request_text(target.host_header) && is_request_text(target.resource));
    boost::system::error_code masked_ec;
    const ws_url::Target masked = ws_url::parse(shown, masked_ec);
    check(!masked_ec && same_target(target, masked));
  } else {
    check(ec.category() == ws_url::url_category());
    check(ec.value() >= static_cast<int>(ws_url::UrlError::NotAUrl) &&
          ec.value() <= static_cast<int>(ws_url::UrlError::InvalidPort));
    check(ec.message().rfind("URL error: ", 0) == 0);
    check(same_target(target, ws_url::Target{}));
  }
  // The log shows the parameters quoted: one line, whatever the parameter held.
  check(!has_control_bytes(platform::debug_quoted(shown)));
}

// A decoding error names the parameter, and its what() is the quoted form: one line.
void check_error(const ros_interface::RosError& e, std::string_view name) {
  check(e.description().find(name) != std::string::npos);
  check(e.what() == "RosError(" + platform::debug_quoted(e.description()) + ")");
  check(!has_control_bytes(e.what()));
}

bool is_authorization(const std::pair<std::string, std::string>& field) {
  std::string name = field.first;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return name == "authorization";
}

// Headers: a dictionary of strings decodes; a field that start-up accepts cannot end early or
// start another; a refusal is one line and never depends on the value; and exactly one
// Authorization goes out, the configured one winning over the URL's credentials.
void check_headers(const XmlRpc::XmlRpcValue& value) {
  std::map<std::string, std::string> decoded;
  try {
    decoded = ros_interface::decode_string_map_param(value, kHeadersName);
    check(value.getType() == XmlRpc::XmlRpcValue::TypeStruct);
  } catch (const ros_interface::RosError& e) {
    check_error(e, kHeadersName);
    return;
  }
  pelmar::Headers accepted;
  for (const auto& [name, field_value] : decoded) {
    try {
      pelmar::check_header_field(name, field_value, std::string(kHeadersName));
      check(is_request_text(name));
      check(field_value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
      accepted.emplace_back(name, field_value);
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      check(!has_control_bytes(what));
      // The text depends on the name alone: the same as for any other refused value.
      std::string without_value;
      try {
        pelmar::check_header_field(name, "\x01", std::string(kHeadersName));
      } catch (const std::invalid_argument& other) {
        without_value = other.what();
      }
      check(what == without_value);
    }
  }
  boost::system::error_code ec;
  const ws_url::Target with_user = ws_url::parse("wss://user:secret@h/", ec);
  check(!ec);
  const pelmar::Headers out = pelmar::upgrade_fields(with_user, accepted);
  const auto configured = std::count_if(accepted.begin(), accepted.end(), is_authorization);
  const auto sent = std::count_if(out.begin(), out.end(), is_authorization);
  check(sent == std::max<decltype(sent)>(configured, 1));
  check(out.size() == accepted.size() + (configured == 0 ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  // The input as a URL directly as well, so that mutations reach the URL code without XML.
  check_url(xml);
  int offset = 0;
  const XmlRpc::XmlRpcValue value(xml, &offset);
  const bool is_bool = value.getType() == XmlRpc::XmlRpcValue::TypeBoolean;
  const bool is_string = value.getType() == XmlRpc::XmlRpcValue::TypeString;
  const std::string* text = is_string ? &static_cast<const std::string&>(value) : nullptr;

  // Booleans, and the strings "true" and "false", decode; anything else throws.
  try {
    const bool flag = ros_interface::decode_bool_param(value, kFlagName);
    check(is_bool || (text && (*text == "true" || *text == "false")));
    if (is_bool) check(flag == static_cast<const bool&>(value));
    if (text) check(flag == (*text == "true"));
  } catch (const ros_interface::RosError& e) {
    check(!is_bool && !(text && (*text == "true" || *text == "false")));
    check_error(e, kFlagName);
  }

  check_headers(value);

  // Only XML-RPC ints decode as an integer (the queue size), unchanged.
  try {
    const int n = ros_interface::decode_int_param(value, kQueueName);
    check(value.getType() == XmlRpc::XmlRpcValue::TypeInt && n == static_cast<const int&>(value));
  } catch (const ros_interface::RosError& e) {
    check(value.getType() != XmlRpc::XmlRpcValue::TypeInt);
    check_error(e, kQueueName);
  }

  // Only strings decode as text.
  std::string url;
  try {
    url = ros_interface::decode_string_param(value, kUrlName);
    check(text && url == *text);
  } catch (const ros_interface::RosError& e) {
    check(!is_string);
    check_error(e, kUrlName);
    return 0;
  }
  check_url(url);
  return 0;
}
