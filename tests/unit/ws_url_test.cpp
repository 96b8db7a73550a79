// Parsing ws:// and wss:// URLs for the connection, and masking their passwords for the log.
#include <gtest/gtest.h>

#include "ws_url.hpp"

namespace {

// The scheme picks TLS and the default port; user info is percent-decoded for Basic
// authentication.
TEST(WsUrl, SchemeAndCredentials) {
  const struct {
    const char* url;
    bool tls;
    const char* port;
    bool has_credentials;
    const char* user;
    const char* password;
  } cases[] = {
      {"ws://h/", false, "80", false, "", ""},
      {"wss://h/", true, "443", false, "", ""},
      {"WSS://h:8443/p", true, "8443", false, "", ""},
      {"wss://robot:s3cr%3At@h/", true, "443", true, "robot", "s3cr:t"},
      {"ws://only-user@h/", false, "80", true, "only-user", ""},
      {"wss://:pw@h/", true, "443", true, "", "pw"},
      {"wss://us\u00e9r:p\u00e4ss@h/", true, "443", true, "us\u00e9r", "p\u00e4ss"},
  };
  for (const auto& c : cases) {
    boost::system::error_code ec;
    const ws_url::Target t = ws_url::parse(c.url, ec);
    ASSERT_FALSE(ec) << c.url << ": " << ec.message();
    EXPECT_EQ(t.tls, c.tls) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.has_credentials, c.has_credentials) << c.url;
    EXPECT_EQ(t.user, c.user) << c.url;
    EXPECT_EQ(t.password, c.password) << c.url;
  }
}

TEST(WsUrl, ParsesWhatTheConnectionNeeds) {
  const struct {
    const char* url;
    const char* host;
    const char* port;
    const char* host_header;
    const char* resource;
  } cases[] = {
      {"ws://127.0.0.1:9000/", "127.0.0.1", "9000", "127.0.0.1:9000", "/"},
      {"ws://example.com", "example.com", "80", "example.com", "/"},
      {"WS://Example.com/a/b?x=1&y=%20#frag", "Example.com", "80", "Example.com", "/a/b?x=1&y=%20"},
      {"ws://h:81?only=query", "h", "81", "h:81", "/?only=query"},
      {"ws://[::1]:9000/p", "::1", "9000", "[::1]:9000", "/p"},
      {"ws://user:secret@h:7/p", "h", "7", "h:7", "/p"},
      // Non-ASCII text in the path and query goes out as its UTF-8 bytes in %XX form.
      {"ws://127.0.0.1:9/gr\u00fc\u00dfe?q=\u00fc", "127.0.0.1", "9", "127.0.0.1:9",
       "/gr%C3%BC%C3%9Fe?q=%C3%BC"},
      {"ws://h/\u65e5\u672c/\U0001F600", "h", "80", "h", "/%E6%97%A5%E6%9C%AC/%F0%9F%98%80"},
      {"ws://h?\u00e9", "h", "80", "h", "/?%C3%A9"},
      {"ws://[::1]/\u00e9#fr\u00e4g", "::1", "80", "[::1]", "/%C3%A9"},
      {"ws://us\u00e9r:p\u00e4ss@h:7/a%20\u00e9", "h", "7", "h:7", "/a%20%C3%A9"},
      {"ws://h/caf\xe9", "h", "80", "h", "/caf%E9"},  // a byte that is not UTF-8 is kept as a byte
  };
  for (const auto& c : cases) {
    boost::system::error_code ec;
    const ws_url::Target t = ws_url::parse(c.url, ec);
    ASSERT_FALSE(ec) << c.url << ": " << ec.message();
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.host_header, c.host_header) << c.url;
    EXPECT_EQ(t.resource, c.resource) << c.url;
  }
}

TEST(WsUrl, RejectsWhatCannotBeUsed) {
  const struct {
    const char* url;
    ws_url::UrlError error;
    const char* message;
  } cases[] = {
      {"", ws_url::UrlError::NoScheme, "URL error: no scheme in the URL"},
      {"127.0.0.1:9000", ws_url::UrlError::NotAUrl, "URL error: not a valid URL"},
      {"localhost:9000/", ws_url::UrlError::UnsupportedScheme,
       "URL error: URL scheme not supported"},
      {"wsss://example.com/", ws_url::UrlError::UnsupportedScheme,
       "URL error: URL scheme not supported"},
      {"http://example.com/", ws_url::UrlError::UnsupportedScheme,
       "URL error: URL scheme not supported"},
      {"ws:///path", ws_url::UrlError::NoHost, "URL error: no host name in the URL"},
      {"ws://h:0/", ws_url::UrlError::InvalidPort, "URL error: invalid port"},
      {"ws://h:70000/", ws_url::UrlError::InvalidPort, "URL error: invalid port"},
      {"ws://h:9 9/", ws_url::UrlError::NotAUrl, "URL error: not a valid URL"},
      // Non-ASCII in the host (IDNA is not done), the port or the scheme.
      {"ws://gr\u00fc\u00dfe.example/", ws_url::UrlError::NotAUrl, "URL error: not a valid URL"},
      {"ws://u:p@h\u00e9:9/\u00e9", ws_url::UrlError::NotAUrl, "URL error: not a valid URL"},
      {"ws://h:9\u00e9/", ws_url::UrlError::NotAUrl, "URL error: not a valid URL"},
      {"w\u00e9://h/", ws_url::UrlError::NotAUrl, "URL error: not a valid URL"},
      {"http://h/\u00e9", ws_url::UrlError::UnsupportedScheme,
       "URL error: URL scheme not supported"},
      {"ws:///\u00e9", ws_url::UrlError::NoHost, "URL error: no host name in the URL"},
  };
  for (const auto& c : cases) {
    boost::system::error_code ec;
    const ws_url::Target t = ws_url::parse(c.url, ec);
    EXPECT_EQ(ec, c.error) << c.url;
    EXPECT_EQ(ec.category(), ws_url::url_category()) << c.url;
    EXPECT_EQ(ec.message(), c.message) << c.url;
    EXPECT_TRUE(t.host.empty() && t.port.empty() && t.host_header.empty() && t.resource.empty())
        << c.url;
  }
}

TEST(WsUrl, SuccessClearsAnEarlierError) {
  boost::system::error_code ec = make_error_code(ws_url::UrlError::NotAUrl);
  ws_url::parse("ws://h/", ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(WsUrl, RedactsOnlyThePassword) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"ws://user:secret@host:9/p?q=1", "ws://user:***@host:9/p?q=1"},
      {"ws://user@host/", "ws://user@host/"},
      {"ws://host/p?user:secret@x", "ws://host/p?user:secret@x"},  // not user info
      {"ws://u:p@ss@host/", "ws://u:***@host/"},                   // malformed, still hidden
      {"ws://u:s%40cret@[::1]:9/", "ws://u:***@[::1]:9/"},
      {"ws://u:gr\u00fc\u00df@h/\u00e9", "ws://u:***@h/\u00e9"},  // non-ASCII shown as written
      {"", ""},
      {"not a url", "not a url"},
      // Passwords whose '#', '/' or '?' were not percent-encoded: the URL is unusable, and all
      // up to the last '@' is hidden.
      {"ws://user:pa#ss@host/", "ws://user:***@host/"},
      {"wss://user:p/a?s@host:9/x", "wss://user:***@host:9/x"},
      {"user:secret@host:9000", "user:***@host:9000"},  // no scheme
  };
  for (const auto& c : cases) EXPECT_EQ(ws_url::redact_password(c.url), c.shown) << c.url;
}

}  // namespace
