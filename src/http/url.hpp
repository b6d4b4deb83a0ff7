// An absolute http or https URL split into what a request needs: the scheme,
// the host for the connection and the TLS name check, the port, the Host
// header and the request target. Used by the HTTP client and the WebSocket
// client; the split is Boost.URL's.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zentra::http {

struct UrlParts {
  bool tls = false;  // https (or wss)
  std::string host;  // name or address, IPv6 without brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;   // the scheme's default when the URL names none
  std::string host_header;  // host, and ":port" when the URL names a port
  std::string target;       // path and query, "/" at least; never the fragment
};

// Splits `url`, which must be absolute with scheme http, https, ws or wss and
// a non-empty host. The error is a short text naming what is wrong.
std::expected<UrlParts, std::string> split_url(std::string_view url);

}  // namespace zentra::http
