// Which user owns the other end of a loopback TCP connection: the kernel
// records the user of every socket, so a server on 127.0.0.1 or ::1 can tell
// its own user's clients from other users' on the same computer. The setup
// server serves only its own user with it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "runtime/asio.hpp"

namespace zentra::platform {

// The longest the kernel is waited for: its answer is immediate, so this only
// keeps a worker from hanging should it never come.
inline constexpr std::chrono::milliseconds kPeerOwnerReplyTimeout{250};

class PeerOwnerError {
 public:
  explicit PeerOwnerError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

// The uid owning the peer's socket of the connection between `ours` (our
// end: the accepted socket's local endpoint) and `peer` (its remote
// endpoint), IPv4 or IPv6. Asks the kernel's socket diagnostics for the
// peer's socket by its exact address pair, and reads the kernel's table of
// TCP sockets when that fails. An error when neither finds the socket (the
// peer is on another computer) or neither can be read, and when no process
// holds it: a peer that has closed its end leaves a socket the kernel keeps
// on its own (FIN-WAIT-2, TIME-WAIT), which it lists with uid 0 and no inode.
// Such a socket has no owner, whoever opened it.
std::expected<std::uint32_t, PeerOwnerError> loopback_peer_owner(
    const asio::ip::tcp::endpoint& ours, const asio::ip::tcp::endpoint& peer);

// The slower way on its own (the tests check both): the kernel's table of TCP
// sockets; nothing when the peer's socket is not listed, or listed as held by
// no process.
std::optional<std::uint32_t> peer_owner_from_tcp_table(const asio::ip::tcp::endpoint& ours,
                                                       const asio::ip::tcp::endpoint& peer);

}  // namespace zentra::platform
