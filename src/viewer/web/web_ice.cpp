#include "viewer/web/web_ice.hpp"

#include <charconv>

#include "base/percent_encoding.hpp"

namespace zentra::viewer {
namespace {

constexpr std::string_view kStunScheme = "stun:";
constexpr std::string_view kTurnScheme = "turn:";
constexpr std::string_view kTurnsScheme = "turns:";
constexpr std::string_view kDefaultPort = "3478";
constexpr std::string_view kDefaultTlsPort = "5349";
constexpr unsigned kMaxPort = 65535;

bool valid_port(std::string_view port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value > 0 && value <= kMaxPort;
}

// "host[:port][?query]" as "host:port[?query]", or nothing when malformed.
std::optional<std::string> host_port(std::string_view rest, std::string_view default_port) {
  std::string_view query;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q);
    rest = rest.substr(0, q);
  }
  std::string_view host = rest;
  std::string_view port = default_port;
  const std::size_t bracket = rest.rfind(']');
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of("/@ ") != std::string_view::npos || !valid_port(port)) {
    return std::nullopt;
  }
  return std::string(host).append(":").append(port).append(query);
}

base::TextError bad_url(std::string_view url) {
  return base::TextError("unsupported ICE server URL: " + std::string(url));
}

}  // namespace

std::vector<IceServer> map_ice_servers(std::vector<state::Server> servers) {
  std::vector<IceServer> out;
  out.reserve(servers.size());
  for (state::Server& server : servers) {
    out.push_back(
        {std::move(server.urls), std::move(server.username), std::move(server.credential)});
  }
  return out;
}

std::expected<StackIceServers, base::TextError> stack_ice_servers(
    const std::vector<IceServer>& servers) {
  StackIceServers out;
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      const std::string_view text = url;
      if (text.starts_with(kStunScheme)) {
        auto address = host_port(text.substr(kStunScheme.size()), kDefaultPort);
        if (!address) return std::unexpected(bad_url(url));
        if (!out.stun) out.stun = "stun://" + *address;
        continue;
      }
      const bool tls = text.starts_with(kTurnsScheme);
      if (!tls && !text.starts_with(kTurnScheme)) return std::unexpected(bad_url(url));
      const std::string_view scheme = tls ? kTurnsScheme : kTurnScheme;
      auto address = host_port(text.substr(scheme.size()), tls ? kDefaultTlsPort : kDefaultPort);
      if (!address) return std::unexpected(bad_url(url));
      out.turn.push_back(std::string(tls ? "turns://" : "turn://") +
                         base::percent_encode(server.username) + ":" +
                         base::percent_encode(server.credential) + "@" + *address);
    }
  }
  return out;
}

}  // namespace zentra::viewer
