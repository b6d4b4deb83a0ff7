// ICE servers of a browser session and their form for the WebRTC stack. The
// invite handler fills the list from the account server's TURN answer; the
// session setup turns it into the stack's STUN and TURN server addresses.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "state/server_records.hpp"

namespace zentra::viewer {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

// The account server's TURN answer as the session's ICE servers: one entry
// per record, in order, every field as it came (an absent user name or
// credential is already empty). Used by the invite handler.
std::vector<IceServer> map_ice_servers(std::vector<state::Server> servers);

// The stack takes one STUN server and any number of TURN servers, each as a
// URI with the credentials inside.
struct StackIceServers {
  std::optional<std::string> stun;
  std::vector<std::string> turn;
  bool operator==(const StackIceServers&) const = default;
};

// Every URL of every server in order. "stun:" URLs become "stun://host:port"
// (the stack holds one, so the first wins); "turn:" and "turns:" URLs become
// "turn(s)://user:credential@host:port" with both escaped. Any other URL, or
// one without a host, is refused.
std::expected<StackIceServers, base::TextError> stack_ice_servers(
    const std::vector<IceServer>& servers);

}  // namespace zentra::viewer
