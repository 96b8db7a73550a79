// The extra header fields of the upgrade request: what start-up refuses, what goes out.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "headers.hpp"

namespace {

using pelmar::Headers;

// Nothing, or the start-up error a field gives.
std::string refusal(const std::string& name, const std::string& value) {
  try {
    pelmar::check_header_field(name, value, "/pelmar_bridge/headers");
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(HeaderField, RefusesWhatCouldEndTheFieldOrBreakTheRequest) {
  const struct {
    const char* what;
    std::string name;
    std::string value;
    bool refused;
  } cases[] = {
      {"a bearer token", "Authorization", "Bearer abc.def", false},
      {"symbols of a token, a tab and UTF-8 in the value", "X-Id_1.~!", "a\tb \xc3\xbc", false},
      {"an empty value", "X-Empty", "", false},
      {"CR LF in the value", "X-Id", "a\r\nX-Evil: 1", true},
      {"a lone LF", "X-Id", "a\nb", true},
      {"NUL in the value", "X-Id", std::string("a\0b", 3), true},
      {"DEL in the value", "X-Id", "a\x7f", true},
      {"an empty name", "", "v", true},
      {"a space in the name", "X Id", "v", true},
      {"a colon in the name", "X-Id:", "v", true},
      {"CR LF in the name", "X\r\nGET / HTTP/1.1", "v", true},
      {"a separator in the name", "X(Id)", "v", true},
  };
  for (const auto& c : cases) {
    const std::string error = refusal(c.name, c.value);
    EXPECT_EQ(!error.empty(), c.refused) << c.what << ": " << error;
    // A refusal names the parameter, and never shows the value, which may be a secret.
    if (!error.empty()) {
      EXPECT_NE(error.find("/pelmar_bridge/headers"), std::string::npos) << c.what;
      if (c.value.size() > 1) {
        EXPECT_EQ(error.find(c.value), std::string::npos) << c.what;
      }
    }
  }
}

TEST(UpgradeFields, BasicAuthenticationUnlessAnAuthorizationHeaderIsSet) {
  boost::system::error_code ec;
  const ws_url::Target with_user = ws_url::parse("wss://robot:s3cr%3At@h/", ec);
  ASSERT_FALSE(ec);
  const ws_url::Target without = ws_url::parse("wss://h/", ec);
  ASSERT_FALSE(ec);
  const Headers extra = {{"X-Robot", "7"}};
  const Headers bearer = {{"authorization", "Bearer t"}};

  // RFC 7617: base64 of "robot:s3cr:t", the password percent-decoded.
  EXPECT_EQ(pelmar::upgrade_fields(with_user, extra),
            (Headers{{"X-Robot", "7"}, {"Authorization", "Basic cm9ib3Q6czNjcjp0"}}));
  EXPECT_EQ(pelmar::upgrade_fields(with_user, bearer), bearer);  // any case of the name wins
  EXPECT_EQ(pelmar::upgrade_fields(without, extra), extra);

  EXPECT_TRUE(pelmar::sends_credentials(with_user, {}));
  EXPECT_TRUE(pelmar::sends_credentials(without, bearer));
  EXPECT_FALSE(pelmar::sends_credentials(without, extra));
}

}  // namespace
