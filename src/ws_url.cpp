// Parsing of ws:// URLs with uriparser, and password redaction for log lines.
#include "ws_url.hpp"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ws_url {
namespace {

constexpr std::string_view kDefaultPort = "80";

std::string_view range_text(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string_view(r.first, static_cast<std::size_t>(r.afterLast - r.first));
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The part of an absolute URL after its authority, up to the fragment: the request target.
std::string resource_of(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t path = std::min(url.find_first_of("/?#", start), url.size());
  std::string_view rest = url.substr(path);
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty() || rest.front() == '?') return "/" + std::string(rest);
  return std::string(rest);
}

struct UriHolder {
  UriUriA uri{};
  bool parsed = false;
  ~UriHolder() {
    if (parsed) uriFreeUriMembersA(&uri);
  }
};

}  // namespace

platform::Result<Target, std::string> parse(std::string_view url) {
  using platform::Err;
  const std::string text(url);
  UriHolder h;
  const char* error_pos = nullptr;
  if (uriParseSingleUriExA(&h.uri, text.data(), text.data() + text.size(), &error_pos) !=
      URI_SUCCESS) {
    return Err{std::string("URL error: not a valid URL")};
  }
  h.parsed = true;

  const std::string_view scheme = range_text(h.uri.scheme);
  if (scheme.empty()) return Err{std::string("URL error: no scheme in the URL")};
  if (iequals(scheme, "wss")) {
    return Err{std::string("URL error: TLS support not compiled in (wss is not available)")};
  }
  if (!iequals(scheme, "ws")) return Err{std::string("URL error: URL scheme not supported")};

  Target t;
  t.host = std::string(range_text(h.uri.hostText));
  if (t.host.empty()) return Err{std::string("URL error: no host name in the URL")};
  const bool ipv6 = h.uri.hostData.ip6 != nullptr || h.uri.hostData.ipFuture.first != nullptr;

  const std::string_view port = range_text(h.uri.portText);
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return Err{std::string("URL error: invalid port")};
    }
  }
  t.port = port.empty() ? std::string(kDefaultPort) : std::string(port);
  t.host_header = ipv6 ? "[" + t.host + "]" : t.host;
  if (!port.empty()) t.host_header += ":" + std::string(port);
  t.resource = resource_of(url);
  return t;
}

std::string redact_password(std::string_view url) {
  // Scan rather than parse: the password must be hidden even in a URL that does not parse.
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t auth_start = scheme_end + 3;
  const std::size_t auth_end = std::min(url.find_first_of("/?#", auth_start), url.size());
  const std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += "***";
  out += url.substr(auth_start + at);
  return out;
}

}  // namespace ws_url
