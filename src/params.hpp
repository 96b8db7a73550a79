// The bridge parameters, read once from the ROS parameter server at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config.hpp"
#include "headers.hpp"

namespace pelmar {

// The files of the TLS client, each empty when its parameter is not set.
struct TlsFiles {
  std::string ca_file;    // PEM bundle trusted instead of the system store
  std::string cert_file;  // client certificate, for servers that require one
  std::string key_file;   // its private key
};

}  // namespace pelmar

struct Params {
  bool read_only = false;  // when true, nothing is forwarded from "/ws_down" to the server
  std::string url;         // the WebSocket server
  pelmar::TlsFiles tls;    // tls_ca_file, tls_cert_file, tls_key_file
  pelmar::Headers headers;  // headers, in name order
  // queue_size: the depth of the /ws_up publisher queue, the /ws_down subscriber queue and the
  // outbox of messages for the server, 1 to kMaxQueueSize.
  std::uint32_t queue_size = pelmar::kDefaultQueueSize;

  static constexpr std::uint32_t kMaxQueueSize = 10000;

  // Reads "read_only" (default false), "url" (default ""), then the optional "tls_ca_file",
  // "tls_cert_file", "tls_key_file" (strings), "headers" (a dictionary of strings) and
  // "queue_size" (an integer), each at the node's private name, else at "/<node_name>/...".
  // Needs a started node; blocks on the master. Throws ros_interface::RosError at the first
  // failure other than an absent parameter, and std::invalid_argument for a header that is not
  // a valid HTTP field (naming it, never showing its value) or a queue size out of range.
  static Params load(const std::string& node_name);

  // `Params { read_only: false, url: "..." }`, the URL's password masked, the URL quoted and
  // escaped.
  std::string debug() const;

  // "Connection options: ..." naming the TLS files by path, the headers by name and a queue size
  // other than the default, or nothing when none of them is set.
  std::optional<std::string> options() const;
};
