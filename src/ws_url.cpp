// Parsing of ws:// and wss:// URLs with uriparser, and password redaction for log lines.
#include "ws_url.hpp"

#include <uriparser/Uri.h>

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <utility>

namespace ws_url {
namespace {

constexpr std::string_view kDefaultPort = "80";
constexpr std::string_view kDefaultTlsPort = "443";

class UrlCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ws_url"; }
  std::string message(int value) const override {
    switch (static_cast<UrlError>(value)) {
      case UrlError::NotAUrl:
        return "URL error: not a valid URL";
      case UrlError::NoScheme:
        return "URL error: no scheme in the URL";
      case UrlError::UnsupportedScheme:
        return "URL error: URL scheme not supported";
      case UrlError::NoHost:
        return "URL error: no host name in the URL";
      case UrlError::InvalidPort:
        return "URL error: invalid port";
    }
    return "URL error: unknown error";
  }
};

std::string_view range_text(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string_view(r.first, static_cast<std::size_t>(r.afterLast - r.first));
}

// Where the host (and port) of `url` lies: the authority after its last '@', or an empty range
// when the URL has no authority.
std::pair<std::size_t, std::size_t> host_range(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {0, 0};
  const std::size_t auth_start = scheme_end + 3;
  const std::size_t auth_end = std::min(url.find_first_of("/?#", auth_start), url.size());
  const std::size_t at = url.substr(auth_start, auth_end - auth_start).rfind('@');
  return {at == std::string_view::npos ? auth_start : auth_start + at + 1, auth_end};
}

// The URL with every byte outside ASCII written as %XX (upper-case hex), as WHATWG URL parsers do
// for the UTF-8 of user info, path, query and fragment. The host is left as it is: a non-ASCII
// host name needs IDNA, which is not done here, so such a URL stays invalid.
std::string percent_encode_non_ascii(std::string_view url) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const auto [host_begin, host_end] = host_range(url);
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x80 || (i >= host_begin && i < host_end)) {
      out.push_back(url[i]);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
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

// `text` with each %XX written as its byte.
std::string percent_decode(std::string_view text) {
  std::string out(text);
  out.resize(static_cast<std::size_t>(uriUnescapeInPlaceExA(out.data(), URI_FALSE, URI_BR_DONT_TOUCH) - out.data()));
  return out;
}

struct UriHolder {
  UriUriA uri{};
  bool parsed = false;
  ~UriHolder() {
    if (parsed) uriFreeUriMembersA(&uri);
  }
};

}  // namespace

const boost::system::error_category& url_category() {
  static const UrlCategory category;
  return category;
}

boost::system::error_code make_error_code(UrlError e) {
  return {static_cast<int>(e), url_category()};
}

Target parse(std::string_view url, boost::system::error_code& ec) {
  ec.clear();
  const std::string text = percent_encode_non_ascii(url);
  UriHolder h;
  const char* error_pos = nullptr;
  if (uriParseSingleUriExA(&h.uri, text.data(), text.data() + text.size(), &error_pos) !=
      URI_SUCCESS) {
    ec = UrlError::NotAUrl;
    return {};
  }
  h.parsed = true;

  const std::string_view scheme = range_text(h.uri.scheme);
  if (scheme.empty()) {
    ec = UrlError::NoScheme;
    return {};
  }
  Target t;
  t.tls = boost::beast::iequals({scheme.data(), scheme.size()}, "wss");
  if (!t.tls && !boost::beast::iequals({scheme.data(), scheme.size()}, "ws")) {
    ec = UrlError::UnsupportedScheme;
    return {};
  }
  t.host = std::string(range_text(h.uri.hostText));
  if (t.host.empty()) {
    ec = UrlError::NoHost;
    return {};
  }
  const bool ipv6 = h.uri.hostData.ip6 != nullptr || h.uri.hostData.ipFuture.first != nullptr;

  const std::string_view port = range_text(h.uri.portText);
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (err != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      ec = UrlError::InvalidPort;
      return {};
    }
  }
  t.port = port.empty() ? std::string(t.tls ? kDefaultTlsPort : kDefaultPort) : std::string(port);
  t.host_header = ipv6 ? "[" + t.host + "]" : t.host;
  if (!port.empty()) t.host_header += ":" + std::string(port);
  t.resource = resource_of(text);

  if (h.uri.userInfo.first != nullptr) {
    const std::string_view info = range_text(h.uri.userInfo);
    const std::size_t colon = info.find(':');
    t.has_credentials = true;
    t.user = percent_decode(info.substr(0, colon));
    if (colon != std::string_view::npos) t.password = percent_decode(info.substr(colon + 1));
  }
  return t;
}

std::string redact_password(std::string_view url) {
  // Scan rather than parse: the password must be hidden even in a URL that does not parse.
  const std::size_t scheme_end = url.find("://");
  std::size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t auth_end = std::min(url.find_first_of("/?#", auth_start), url.size());
  boost::system::error_code unusable;
  parse(url, unusable);
  if (unusable) {
    // Perhaps a password with a '/', '?' or '#' that was never percent-encoded, or no scheme:
    // everything up to the last '@' counts as user info. In a valid URL an '@' in the path or
    // query stays as it is.
    if (const std::size_t last_at = url.rfind('@');
        last_at != std::string_view::npos && last_at >= auth_start) {
      auth_end = last_at + 1;
    }
  } else if (scheme_end == std::string_view::npos) {
    return std::string(url);
  }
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
