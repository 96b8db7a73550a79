// The TLS client context, server name checks and failure descriptions.
#include "tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include "ws_url.hpp"

namespace pelmar {
namespace {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

// "Cannot use <parameter> <file>: <reason>". The error is the first the library queued, the
// cause; a system error reads as its errno text ("No such file or directory").
[[noreturn]] void refuse_file(const char* parameter, const std::string& file,
                              const error_code& ec) {
  const auto err = static_cast<unsigned long>(ec.value());
  const std::string reason = ec.category() == boost::asio::error::get_ssl_category() &&
                                     ERR_SYSTEM_ERROR(err)
                                 ? std::strerror(ERR_GET_REASON(err))
                                 : ec.message();
  ERR_clear_error();
  throw std::invalid_argument(std::string("Cannot use ") + parameter + " " + file + ": " + reason);
}

}  // namespace

bool wants_tls(const Params& params) {
  error_code ec;
  const bool wss = ws_url::parse(params.url, ec).tls;
  const TlsFiles& f = params.tls;
  return wss || !f.ca_file.empty() || !f.cert_file.empty() || !f.key_file.empty();
}

ssl::context make_tls_context(const TlsFiles& tls) {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  context.set_verify_mode(ssl::verify_peer);

  error_code ec;
  if (tls.ca_file.empty()) {
    context.set_default_verify_paths(ec);  // Debian's ca-certificates
    if (ec) throw std::runtime_error("Cannot load the system trust store: " + ec.message());
  } else {
    context.load_verify_file(tls.ca_file, ec);
    if (ec) refuse_file("tls_ca_file", tls.ca_file, ec);
  }

  if (tls.cert_file.empty() != tls.key_file.empty()) {
    const char* missing = tls.cert_file.empty() ? "tls_cert_file" : "tls_key_file";
    const char* given = tls.cert_file.empty() ? "tls_key_file" : "tls_cert_file";
    throw std::invalid_argument(std::string("Cannot use a client certificate: ") + given +
                                " is set but " + missing + " is not");
  }
  if (!tls.cert_file.empty()) {
    // An encrypted key fails to load, named as any other unusable file: OpenSSL's default would
    // ask for its passphrase on the terminal and wait.
    context.set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); });
    context.use_certificate_chain_file(tls.cert_file, ec);
    if (ec) refuse_file("tls_cert_file", tls.cert_file, ec);
    context.use_private_key_file(tls.key_file, ssl::context::pem, ec);
    if (ec) refuse_file("tls_key_file", tls.key_file, ec);
  }
  return context;
}

error_code expect_server(Transport::Tls& stream, const std::string& host) {
  SSL* ssl = stream.native_handle();
  error_code not_ip;
  boost::asio::ip::make_address(host, not_ip);
  const bool ok =
      not_ip ? SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1
             : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  if (ok) return {};
  return {static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()};
}

std::string describe_tls_failure(Transport::Tls& stream, const error_code& ec,
                                 const std::string& host) {
  const long verdict = SSL_get_verify_result(stream.native_handle());
  if (verdict == X509_V_OK) {
    // What a server that does not speak TLS on that port looks like from here.
    if (ec.category() == boost::asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_WRONG_VERSION_NUMBER) {
      return ec.message() + " (the server does not speak TLS on this port)";
    }
    return ec.message();
  }
  std::string reason = std::string("certificate verify failed: ") +
                       X509_verify_cert_error_string(verdict);
  if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    reason += " for " + host;
  }
  return reason;
}

}  // namespace pelmar
