// WebSocket URLs: what the client needs to connect, and the form that is safe to log.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace ws_url {

// Where and how to open the connection for a ws:// or wss:// URL.
struct Target {
  bool tls = false;         // wss://
  std::string host;         // for name resolution (an IPv6 literal without brackets)
  std::string port;         // from the URL, else "80" (ws) or "443" (wss)
  std::string host_header;  // the Host header: the host as written, with ":port" when given
  std::string resource;     // path and query, "/" when the URL has no path
  // The URL's user info, percent-decoded: `user:password@`. Secrets: never logged.
  bool has_credentials = false;
  std::string user;
  std::string password;
};

// Why a URL cannot be used; the messages read "URL error: ...".
enum class UrlError {
  NotAUrl = 1,
  NoScheme,
  UnsupportedScheme,
  NoHost,
  InvalidPort,
};
const boost::system::error_category& url_category();
boost::system::error_code make_error_code(UrlError e);

// Parses `url` (RFC 3986) as a ws:// or wss:// URL, its non-ASCII bytes outside the host
// percent-encoded first. On failure sets `ec` (a UrlError) and returns an empty target: not a
// URL, another scheme, no host, or a bad port.
Target parse(std::string_view url, boost::system::error_code& ec);

// The URL with the password of its user-info part replaced by "***"; everything else unchanged.
std::string redact_password(std::string_view url);

}  // namespace ws_url

template <>
struct boost::system::is_error_code_enum<ws_url::UrlError> : std::true_type {};
