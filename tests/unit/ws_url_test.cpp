// Parsing ws:// URLs for the connection, and masking their passwords for the log.
#include <gtest/gtest.h>

#include "ws_url.hpp"

namespace {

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
  };
  for (const auto& c : cases) {
    auto t = ws_url::parse(c.url);
    ASSERT_TRUE(t) << c.url << ": " << t.error();
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->host_header, c.host_header) << c.url;
    EXPECT_EQ(t->resource, c.resource) << c.url;
  }
}

TEST(WsUrl, RejectsWhatCannotBeUsed) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"", "URL error: no scheme in the URL"},
      {"127.0.0.1:9000", "URL error: not a valid URL"},
      {"localhost:9000/", "URL error: URL scheme not supported"},
      {"wss://example.com/", "URL error: TLS support not compiled in (wss is not available)"},
      {"http://example.com/", "URL error: URL scheme not supported"},
      {"ws:///path", "URL error: no host name in the URL"},
      {"ws://h:0/", "URL error: invalid port"},
      {"ws://h:70000/", "URL error: invalid port"},
      {"ws://h:9 9/", "URL error: not a valid URL"},
  };
  for (const auto& c : cases) {
    auto t = ws_url::parse(c.url);
    ASSERT_FALSE(t) << c.url;
    EXPECT_EQ(t.error(), c.error) << c.url;
  }
}

TEST(WsUrl, RedactsOnlyThePassword) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"ws://user:secret@host:9/p?q=1", "ws://user:***@host:9/p?q=1"},
      {"ws://user@host/", "ws://user@host/"},
      {"ws://host/p?user:secret@x", "ws://host/p?user:secret@x"},  // not user info
      {"ws://u:p@ss@host/", "ws://u:***@host/"},                    // malformed, still hidden
      {"ws://u:s%40cret@[::1]:9/", "ws://u:***@[::1]:9/"},
      {"", ""},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_url::redact_password(c.url), c.shown) << c.url;
}

}  // namespace
