// WebSocket URLs: what the client needs to connect, and the form that is safe to log.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ws_url {

// Where and how to open the connection for a ws:// URL.
struct Target {
  std::string host;         // for name resolution (an IPv6 literal without brackets)
  std::string port;         // from the URL, else "80"
  std::string host_header;  // the Host header: the host as written, with ":port" when given
  std::string resource;     // path and query, "/" when the URL has no path
};

// Parses `url` (RFC 3986) as a ws:// URL. The error text says why it cannot be used: not a URL,
// a scheme other than ws (wss included: there is no TLS), no host, or a bad port.
platform::Result<Target, std::string> parse(std::string_view url);

// The URL with the password of its user-info part replaced by "***"; everything else unchanged.
std::string redact_password(std::string_view url);

}  // namespace ws_url
