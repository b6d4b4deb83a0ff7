// TLS for the host's outgoing connections (HTTPS requests, the signalling
// WebSocket): one client context trusting the operating system's root store
// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), TLS 1.2
// or newer, peer verification on; and the per-connection set-up of a stream:
// SNI for host names, and the certificate checked against the host name or
// IP address. The HTTP client and the WebSocket client both use it.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/asio.hpp"

namespace zentra::http {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using SharedTlsContext = std::shared_ptr<asio::ssl::context>;

// A client context with the system's trusted roots. The error is OpenSSL's
// text when the context or the root store cannot be set up.
std::expected<SharedTlsContext, std::string> make_tls_client_context();

// Prepares `stream`, before its handshake, for a server reached as `host`
// (a name, or an IP address without brackets): SNI for names only, and the
// certificate must match the name or the address.
std::expected<void, std::string> prepare_tls_stream(TlsStream& stream, const std::string& host,
                                                    bool host_is_ip);

// A readable cause for a failed TLS handshake or transfer: the certificate
// check's own text when verification failed, otherwise the error's message.
std::string tls_failure_text(TlsStream& stream, const error_code& ec);

}  // namespace zentra::http
