// The extra header fields of the upgrade request: checked at start-up, completed at connect.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ws_url.hpp"

namespace pelmar {

// Header fields, name and value. Values may be secrets: never logged.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Throws std::invalid_argument, naming the field but never showing its value, unless `name` is
// an RFC 9110 field name (a token) and `value` holds no control character but the tab: no CR,
// LF or NUL can end the field and start another, or a new request. `where` names the parameter.
void check_header_field(const std::string& name, const std::string& value,
                        const std::string& where);

// The fields to add to the upgrade request for `target`: `headers`, and Basic authentication
// (RFC 7617) from the URL's user info unless `headers` has an Authorization field of its own.
Headers upgrade_fields(const ws_url::Target& target, const Headers& headers);

// Whether `headers` or the URL's user info send credentials.
bool sends_credentials(const ws_url::Target& target, const Headers& headers);

}  // namespace pelmar
