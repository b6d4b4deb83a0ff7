// The owner of a loopback connection's peer socket: our own connections, in
// both address families and through both ways of asking the kernel; another
// user's connection (when the tests run as root); a peer that has closed; and
// a pair no socket has.
#include "platform/peer_owner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/other_user_client.hpp"

namespace zentra::platform {
namespace {

using Endpoint = asio::ip::tcp::endpoint;

// A connection to ourselves on `loopback`: the accepted end and the client's.
struct Connection {
  explicit Connection(const asio::ip::address& loopback)
      : acceptor(io, Endpoint(loopback, 0)), client(io), accepted(io) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
  }
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket accepted;
};

std::optional<asio::ip::address> v6_loopback() {
  asio::io_context io;
  error_code error;
  asio::ip::tcp::acceptor probe(io);
  probe.open(asio::ip::tcp::v6(), error);
  if (!error) probe.bind(Endpoint(asio::ip::address_v6::loopback(), 0), error);
  if (error) return std::nullopt;
  return asio::ip::address_v6::loopback();
}

TEST(PeerOwner, OurOwnLoopbackConnectionsAreOursInBothFamiliesAndBothWays) {
  std::vector<asio::ip::address> loopbacks = {asio::ip::address_v4::loopback()};
  if (auto v6 = v6_loopback()) loopbacks.push_back(*v6);
  for (const auto& loopback : loopbacks) {
    SCOPED_TRACE(loopback.to_string());
    Connection connection(loopback);
    const auto ours = connection.accepted.local_endpoint();
    const auto peer = connection.accepted.remote_endpoint();
    const auto owner = loopback_peer_owner(ours, peer);
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, ::geteuid());
    EXPECT_EQ(peer_owner_from_tcp_table(ours, peer), ::geteuid());
    // From the client's side the peer is the accepted socket, ours as well.
    EXPECT_EQ(loopback_peer_owner(connection.client.local_endpoint(),
                                  connection.client.remote_endpoint()),
              ::geteuid());
  }
  if (loopbacks.size() == 1) std::cout << "[ note ] no IPv6 loopback: checked IPv4 only\n";
}

TEST(PeerOwner, APairNoSocketHasIsAnErrorThatSaysSo) {
  // The listener is gone: nobody holds its port any more.
  Endpoint nowhere;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, Endpoint(asio::ip::address_v4::loopback(), 0));
    nowhere = acceptor.local_endpoint();
  }
  const Endpoint peer(asio::ip::address_v4::loopback(), nowhere.port() == 1 ? 2 : 1);
  const auto owner = loopback_peer_owner(nowhere, peer);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().message(),
            "socket diagnostics: no socket has that address pair; not listed in /proc/net/tcp "
            "either");
  EXPECT_FALSE(peer_owner_from_tcp_table(nowhere, peer));
}

// Once the peer has closed, the kernel keeps its socket on its own
// (FIN-WAIT-2; TIME-WAIT once our end has closed too) and lists it as uid 0:
// no process holds it, so it has no owner, through either way of asking.
TEST(PeerOwner, APeerThatHasClosedHasNoOwner) {
  for (const bool ours_closed : {false, true}) {
    SCOPED_TRACE(ours_closed ? "TIME-WAIT" : "FIN-WAIT-2");
    Connection connection(asio::ip::address_v4::loopback());
    const auto ours = connection.accepted.local_endpoint();
    const auto peer = connection.accepted.remote_endpoint();
    connection.client.close();
    if (ours_closed) connection.accepted.close();
    const auto owner = loopback_peer_owner(ours, peer);
    ASSERT_FALSE(owner) << "owner " << *owner;
    EXPECT_EQ(owner.error().message(),
              "socket diagnostics: no process holds the peer's socket (it has closed)");
    EXPECT_EQ(peer_owner_from_tcp_table(ours, peer), std::nullopt);
  }
}

TEST(PeerOwner, AnotherUsersConnectionIsTheirs) {
  if (!testing::can_switch_users()) GTEST_SKIP() << "needs root to connect as another user";
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, Endpoint(asio::ip::address_v4::loopback(), 0));
  testing::OtherUserClient client(acceptor.local_endpoint().port(), "");
  asio::ip::tcp::socket accepted(io);
  acceptor.accept(accepted);
  const auto ours = accepted.local_endpoint();
  const auto peer = accepted.remote_endpoint();
  const auto owner = loopback_peer_owner(ours, peer);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, testing::kOtherUid);
  EXPECT_EQ(peer_owner_from_tcp_table(ours, peer), testing::kOtherUid);
  accepted.close();
  EXPECT_EQ(client.received(), "");  // the child connected as that user and saw the close
}

}  // namespace
}  // namespace zentra::platform
