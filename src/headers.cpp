// Checking and completing the extra header fields of the upgrade request.
#include "headers.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <boost/beast/core/string.hpp>

#include "platform/text.hpp"

namespace pelmar {
namespace {

// Bytes at or above 0x80 become large unsigned values and are rejected, as is an empty name.
bool is_token(std::string_view name) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// An empty value passes, and so do the tab and bytes at or above 0x80; only other control bytes
// and DEL fail.
bool is_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

bool is_authorization(const std::pair<std::string, std::string>& field) {
  return boost::beast::iequals(field.first, "Authorization");
}

// The buffer holds 4 characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock
// writes. For "u:p", 3 bytes: 4 + 1 = 5, and n is 4.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // Drops the terminating NUL, keeping only the encoded characters.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

void check_header_field(const std::string& name, const std::string& value,
                        const std::string& where) {
  if (!is_token(name)) {
    throw std::invalid_argument("Invalid header in " + where + ": the name " +
                                platform::debug_quoted(name) + " is not a header field name");
  }
  if (!is_field_value(value)) {
    throw std::invalid_argument("Invalid header in " + where + ": the value of " + name +
                                " has a control character (CR, LF, NUL or another)");
  }
}

Headers upgrade_fields(const ws_url::Target& target, const Headers& headers) {
  Headers fields = headers;
  // The name is matched case-insensitively, so a caller's "authorization" field also wins over the
  // URL's user info.
  if (target.has_credentials && std::none_of(headers.begin(), headers.end(), is_authorization)) {
    fields.emplace_back("Authorization", "Basic " + base64(target.user + ":" + target.password));
  }
  return fields;
}

// True even when upgrade_fields would skip the URL's credentials because a header field already
// carries them.
bool sends_credentials(const ws_url::Target& target, const Headers& headers) {
  return target.has_credentials || std::any_of(headers.begin(), headers.end(), is_authorization);
}

}  // namespace pelmar
