// Loading, checking and the printed forms of the bridge parameters.
#include "params.hpp"

#include <stdexcept>

#include "platform/text.hpp"
#include "ros_interface/node.hpp"
#include "ws_url.hpp"

Params Params::load(const std::string& node_name) {
  Params p;
  using ros_interface::get_param;
  p.read_only = get_param<bool>(node_name, "read_only").value_or(false);
  p.url = get_param<std::string>(node_name, "url").value_or("");
  p.tls.ca_file = get_param<std::string>(node_name, "tls_ca_file").value_or("");
  p.tls.cert_file = get_param<std::string>(node_name, "tls_cert_file").value_or("");
  p.tls.key_file = get_param<std::string>(node_name, "tls_key_file").value_or("");
  using Map = std::map<std::string, std::string>;
  // A std::map yields its keys in sorted order, so `headers` comes out in name order. The first
  // field that fails its check throws, and the partly filled `p` is discarded.
  for (auto& [name, value] : get_param<Map>(node_name, "headers").value_or(Map{})) {
    pelmar::check_header_field(name, value, "/" + node_name + "/headers");
    p.headers.emplace_back(name, std::move(value));
  }
  // Read as a signed int so that zero and negative values reach the range check; 0 gives
  // "Parameter queue_size must be an integer from 1 to 10000, found 0".
  const int depth = get_param<int>(node_name, "queue_size").value_or(pelmar::kDefaultQueueSize);
  if (depth < 1 || depth > static_cast<int>(kMaxQueueSize)) {
    throw std::invalid_argument("Parameter queue_size must be an integer from 1 to " +
                                std::to_string(kMaxQueueSize) + ", found " +
                                std::to_string(depth));
  }
  // The range check above guarantees the value fits the unsigned field.
  p.queue_size = static_cast<std::uint32_t>(depth);
  return p;
}

std::string Params::debug() const {
  return std::string("Params { read_only: ") + (read_only ? "true" : "false") +
         ", url: " + platform::debug_quoted(ws_url::redact_password(url)) + " }";
}

std::optional<std::string> Params::options() const {
  std::string shown;
  // Parts are joined with "; ", header names with ", ", and header values are never printed; for
  // example "Connection options: tls_ca_file ca.pem; headers Authorization, X-Id".
  auto add = [&shown](const std::string& part) { shown += (shown.empty() ? "" : "; ") + part; };
  if (!tls.ca_file.empty()) add("tls_ca_file " + tls.ca_file);
  if (!tls.cert_file.empty()) add("tls_cert_file " + tls.cert_file);
  if (!tls.key_file.empty()) add("tls_key_file " + tls.key_file);
  if (!headers.empty()) {
    std::string names;
    for (const auto& [name, value] : headers) names += (names.empty() ? "" : ", ") + name;
    add("headers " + names);
  }
  // Only a queue size that differs from the default is listed, so an explicit default looks the
  // same as an unset one.
  if (queue_size != pelmar::kDefaultQueueSize) add("queue_size " + std::to_string(queue_size));
  // With nothing to list, no value is returned, and main then logs no options line.
  if (shown.empty()) return std::nullopt;
  return "Connection options: " + shown;
}
