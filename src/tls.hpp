// TLS for wss:// URLs: the client context made once at start-up from the parameters, the
// per-connection checks of the server's name, and failures told in words a person can act on.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "params.hpp"
#include "transport.hpp"

namespace pelmar {

// Whether the bridge needs a TLS context: for a wss:// URL, and to check TLS files given at
// start-up whatever the URL.
bool wants_tls(const Params& params);

// TLS 1.2 or later; the server's chain verified against the system trust store, or against
// `tls.ca_file` alone when it is set; the client certificate and key when both are set. Throws
// std::invalid_argument naming the parameter, the file and the reason when a file cannot be
// read or used, or when only one of the certificate and the key is set.
boost::asio::ssl::context make_tls_context(const TlsFiles& tls);

// Before the TLS handshake: sends `host` as the server name (SNI, for a DNS name) and makes the
// verification check the certificate against it (DNS name, or IP address for an IP literal).
// Fails only when the library cannot take the name.
boost::system::error_code expect_server(Transport::Tls& stream, const std::string& host);

// What failed in a TLS handshake: the certificate check's own reason when it refused the
// server ("certificate verify failed: certificate has expired", "... hostname mismatch for
// <host>"), else the library's description of `ec`.
std::string describe_tls_failure(Transport::Tls& stream, const boost::system::error_code& ec,
                                 const std::string& host);

}  // namespace pelmar
