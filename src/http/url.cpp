#include "http/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <limits>

namespace zentra::http {

namespace {
constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;
}  // namespace

std::expected<UrlParts, std::string> split_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  const boost::urls::url_view& view = *parsed;

  UrlParts parts;
  const std::string scheme = view.scheme();
  if (scheme == "https" || scheme == "wss") {
    parts.tls = true;
  } else if (scheme != "http" && scheme != "ws") {
    return std::unexpected("URL scheme is not http or https");
  }
  if (!view.has_authority() || view.encoded_host().empty()) {
    return std::unexpected("URL has no host");
  }
  if (view.has_userinfo()) return std::unexpected("URL carries credentials");

  switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
      parts.host = view.host_address();
      parts.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      parts.host = view.host_ipv6_address().to_string();
      parts.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      parts.host = view.host_name();
      break;
    default:
      return std::unexpected("URL host is not supported");
  }
  if (parts.host.empty()) return std::unexpected("URL has no host");

  parts.port = parts.tls ? kHttpsPort : kHttpPort;
  if (view.has_port()) {
    const std::string_view text = view.port();
    unsigned long number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || number == 0 ||
        number > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected("invalid port number");
    }
    parts.port = static_cast<std::uint16_t>(number);
    // The parser ends a port at its first non-digit and reads what follows
    // ("https://h:1abc") as a path without its leading slash.
    const std::string_view path = view.encoded_path();
    if (!path.empty() && path.front() != '/') return std::unexpected("invalid port number");
  }
  parts.host_header = std::string(view.encoded_host_and_port());
  parts.target = view.encoded_path().empty() ? "/" : std::string(view.encoded_path());
  if (view.has_query()) parts.target += "?" + std::string(view.encoded_query());
  return parts;
}

}  // namespace zentra::http
