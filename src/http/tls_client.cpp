#include "http/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace zentra::http {

namespace {

std::string openssl_error_text(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return std::string(what) + ": " + buffer;
}

}  // namespace

std::expected<SharedTlsContext, std::string> make_tls_client_context() {
  error_code ec;
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression,
                       ec);
  if (ec) return std::unexpected("TLS options: " + ec.message());
  context->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return std::unexpected("TLS verify mode: " + ec.message());
  if (SSL_CTX_set_default_verify_paths(context->native_handle()) != 1) {
    return std::unexpected(openssl_error_text("loading the system's trusted roots"));
  }
  return context;
}

std::expected<void, std::string> prepare_tls_stream(TlsStream& stream, const std::string& host,
                                                    bool host_is_ip) {
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (host_is_ip) {
    // An address is checked against the certificate's IP entries; SNI carries
    // names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return std::unexpected(openssl_error_text("setting the expected address"));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return std::unexpected(openssl_error_text("setting the server name"));
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return std::unexpected(openssl_error_text("setting the expected host name"));
  }
  return {};
}

std::string tls_failure_text(TlsStream& stream, const error_code& ec) {
  const long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return ec.message();
}

}  // namespace zentra::http
