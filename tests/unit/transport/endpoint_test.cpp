#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "initial_flood.hpp"
#include "loopback_fixture.hpp"

namespace zentra::transport::testing {
namespace {

using EndpointTest = LoopbackFixture;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  return done();
}

TEST_F(EndpointTest, ListedViewerIsAdmittedAndBothSidesDeriveTheSameBinding) {
  start();
  allow({viewer_.public_key});
  auto viewer = connect(viewer_options());
  ASSERT_TRUE(viewer) << viewer.error().message();
  EXPECT_EQ((*viewer)->host_key(), host_.public_key);

  auto accepted = accept();
  ASSERT_TRUE(accepted && *accepted);
  ASSERT_TRUE(**accepted) << (*accepted)->error().message();
  const Connected& host = ***accepted;
  EXPECT_EQ(host.peer_key, viewer_.public_key);
  EXPECT_EQ(host.binding, (*viewer)->binding());
  EXPECT_NE(host.binding, session::ChannelBinding{});
}

TEST_F(EndpointTest, ConnectionsOfOneEndpointHaveDistinctBindings) {
  start();
  auto first = connect_pair();
  auto second = connect_pair();
  EXPECT_NE(first.host.binding, second.host.binding);
  EXPECT_EQ(second.host.binding, second.viewer->binding());
}

// Every refused viewer fails its own handshake, the host's accept reports it
// as a `Connection` error, and the next viewer on the same endpoint is
// admitted.
TEST_F(EndpointTest, RefusedViewersFailTheHandshakeAndTheNextViewerIsAdmitted) {
  const std::string refused =
      "connection: the cryptographic handshake failed: " + std::string(kViewerRefusedText);
  struct Case {
    const char* name;
    bool listed;  // the viewer's key is in the allow list
    bool empty_list;
    ClientCredential credential;
    std::vector<std::string> alpn;
    std::string host_error;  // exact text, or empty when only the kind is fixed
  };
  const std::vector<Case> cases = {
      {"unknown key", false, false, ClientCredential::raw_ed25519, {kAlpn}, refused},
      {"empty allow list", false, true, ClientCredential::raw_ed25519, {kAlpn}, refused},
      {"X.509 certificate", true, false, ClientCredential::x509_ed25519, {kAlpn}, {}},
      {"non-Ed25519 key", true, false, ClientCredential::raw_ecdsa, {kAlpn}, {}},
      {"wrong ALPN", true, false, ClientCredential::raw_ed25519, {"zentra/2"}, {}},
      {"missing ALPN", true, false, ClientCredential::raw_ed25519, {}, {}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.empty_list) {
      allow({});
    } else {
      allow({c.listed ? viewer_.public_key : tools::random_keypair().public_key});
    }
    auto options = viewer_options();
    options.credential = c.credential;
    options.alpn = c.alpn;
    auto viewer = connect(std::move(options));
    EXPECT_FALSE(viewer);
    if (!viewer) {
      EXPECT_EQ(viewer.error().kind(), TransportError::Kind::Connection);
    }

    auto accepted = accept();
    ASSERT_TRUE(accepted && *accepted) << "no accept result";
    ASSERT_FALSE(**accepted) << "refused viewer was admitted";
    EXPECT_EQ((*accepted)->error().kind(), TransportError::Kind::Connection);
    if (!c.host_error.empty()) {
      EXPECT_EQ((*accepted)->error().message(), c.host_error);
    }
  }
  EXPECT_EQ(endpoint_->pending_handshakes(), 0u);

  allow({viewer_.public_key});
  auto viewer = connect(viewer_options());
  ASSERT_TRUE(viewer) << viewer.error().message();
  auto accepted = accept();
  ASSERT_TRUE(accepted && *accepted && **accepted);
  EXPECT_EQ((***accepted).peer_key, viewer_.public_key);
}

TEST_F(EndpointTest, ViewerRefusesAHostWithAnotherKey) {
  start();
  allow({viewer_.public_key});
  auto options = viewer_options();
  options.host_key = tools::random_keypair().public_key;
  auto viewer = connect(std::move(options));
  ASSERT_FALSE(viewer);
  EXPECT_EQ(viewer.error().kind(), TransportError::Kind::Connection);
}

TEST_F(EndpointTest, MismatchedKeyPairFailsWithTheExactTextAndBindsNothing) {
  // A port that is free now: bind, read it, close.
  start();
  const auto address = address_;
  endpoint_.reset();

  DeviceKeypair broken = host_.clone();
  broken.public_key[0] ^= 0x01;
  auto endpoint = build_server_endpoint(runtime_->executor(), address, broken, allow_);
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error().kind(), TransportError::Kind::Tls);
  EXPECT_EQ(endpoint.error().message(),
            "TLS setup: unexpected error: device public key does not match its seed");

  auto again = build_server_endpoint(runtime_->executor(), address, host_, allow_);
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(EndpointTest, AddressInUseIsAnIoError) {
  start();
  auto second = build_server_endpoint(runtime_->executor(), address_, host_, allow_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), TransportError::Kind::Io);
  EXPECT_TRUE(second.error().message().starts_with("I/O: ")) << second.error().message();
}

TEST_F(EndpointTest, BindersReportTheChosenPort) {
  auto loopback = bind_loopback_endpoint(runtime_->executor(), host_, allow_);
  ASSERT_TRUE(loopback) << loopback.error().message();
  EXPECT_NE(loopback->port, 0);
  EXPECT_EQ(loopback->endpoint.local_address()->address(), asio::ip::address_v4::loopback());

  auto lan = bind_lan_endpoint(runtime_->executor(), host_, allow_, 0);
  ASSERT_TRUE(lan) << lan.error().message();
  EXPECT_NE(lan->port, 0);
  EXPECT_TRUE(lan->endpoint.local_address()->address().is_unspecified());
}

// A listener on 0.0.0.0 must answer from the address the viewer wrote to.
TEST_F(EndpointTest, WildcardListenerAdmitsAViewerOverLoopback) {
  auto lan = bind_lan_endpoint(runtime_->executor(), host_, allow_, 0);
  ASSERT_TRUE(lan) << lan.error().message();
  address_ = {asio::ip::address_v4::loopback(), lan->port};
  endpoint_.emplace(std::move(lan->endpoint));
  allow({viewer_.public_key});
  auto viewer = connect(viewer_options());
  ASSERT_TRUE(viewer) << viewer.error().message();
  auto accepted = accept();
  ASSERT_TRUE(accepted && *accepted && **accepted);
}

TEST_F(EndpointTest, ClosingTheEndpointEndsAcceptAndItsConnections) {
  start();
  auto pair = connect_pair();
  endpoint_->close(0, "host shutdown");

  auto accepted = accept();
  ASSERT_TRUE(accepted) << "accept did not return";
  EXPECT_FALSE(*accepted) << "a closed endpoint must report that no connection will come";

  auto closed =
      run(runtime::select(pair.viewer->connection().closed(), runtime::sleep_branch(kWait)));
  const auto* error = std::get_if<TransportError>(&closed);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "connection: closed by peer: error code 0: host shutdown");
}

TEST_F(EndpointTest, ReleasingTheLastHandleClosesTheConnectionWithCodeZero) {
  start();
  auto pair = connect_pair();
  pair.stream = {};
  pair.host.connection = {};
  auto closed =
      run(runtime::select(pair.viewer->connection().closed(), runtime::sleep_branch(kWait)));
  const auto* error = std::get_if<TransportError>(&closed);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "connection: closed by peer: error code 0");
}

// A peer whose handshake stalls holds one slot until its handshake times
// out; a viewer arriving meanwhile is admitted at once.
TEST_F(EndpointTest, StalledHandshakeDoesNotDelayOtherViewers) {
  TransportConfig config = test_config();
  // Far longer than a viewer's handshake takes even on a loaded machine.
  config.handshake_timeout = 30s;
  start(config);
  allow({viewer_.public_key});

  // A peer whose handshake stalls: the relay drops every answer.
  HalfOpenRelay relay(address_, HalfOpenRelay::Answers::none, asio::ip::address_v4::loopback());
  runtime::spawn(runtime_->executor(),
                 connect_and_forget(runtime_->executor(), relay.address(), viewer_options(config)));
  ASSERT_TRUE(wait_until([&] { return endpoint_->pending_handshakes() == 1; }));

  auto viewer = connect(viewer_options(config));
  ASSERT_TRUE(viewer) << viewer.error().message();
  auto accepted = accept();
  ASSERT_TRUE(accepted && *accepted && **accepted);
  EXPECT_EQ((***accepted).peer_key, viewer_.public_key);
  // Admitted while the stalled handshake is still open.
  EXPECT_EQ(endpoint_->pending_handshakes(), 1u);
}

// Replayed Initials from many forged addresses never lock a real viewer
// out: past a few handshakes every newcomer must prove its address with a
// Retry, which forged sources cannot do. Before, 64 replayed Initials held
// every slot for the whole handshake timeout.
TEST_F(EndpointTest, ViewerIsAdmittedDuringAFloodOfReplayedInitials) {
  TransportConfig config = test_config();
  config.handshake_timeout = 10s;
  start(config);
  allow({viewer_.public_key});
  auto initials = capture_initials(*runtime_, [&] { return viewer_options(); }, 80);
  ASSERT_EQ(initials.size(), 80u);
  {
    const std::size_t replays = 2 * initials.size();
    InitialFlood flood(*endpoint_, std::move(initials));
    // Every captured Initial has been replayed at least once.
    ASSERT_TRUE(wait_until([&] { return flood.sent() >= replays; }));
    auto viewer = connect(viewer_options());
    ASSERT_TRUE(viewer) << viewer.error().message();
    auto accepted = accept();
    ASSERT_TRUE(accepted && *accepted && **accepted);
    EXPECT_EQ((***accepted).peer_key, viewer_.public_key);
    EXPECT_LE(endpoint_->pending_handshakes(), config.retry_threshold);
  }
}

// With Retry always on, a viewer still gets in (it echoes the token), and a
// tokenless Initial leaves no state behind.
TEST_F(EndpointTest, RetryKeepsNoStateForUnprovedClients) {
  TransportConfig config = test_config();
  config.retry_threshold = 0;
  start(config);
  allow({viewer_.public_key});
  auto initials = capture_initials(*runtime_, [&] { return viewer_options(); }, 4);
  ASSERT_EQ(initials.size(), 4u);
  for (std::size_t i = 0; i < initials.size(); ++i)
    inject_datagram(*endpoint_, initials[i], forged_source(i));
  EXPECT_EQ(endpoint_->pending_handshakes(), 0u);

  auto viewer = connect(viewer_options());
  ASSERT_TRUE(viewer) << viewer.error().message();
  auto accepted = accept();
  ASSERT_TRUE(accepted && *accepted && **accepted);
  EXPECT_EQ((***accepted).binding, (*viewer)->binding());
}

// One source address holds only a few half-open handshakes.
TEST_F(EndpointTest, HandshakesPerSourceAreCapped) {
  TransportConfig config = test_config();
  config.retry_threshold = 1000;
  config.handshake_timeout = 10s;
  start(config);
  auto initials = capture_initials(*runtime_, [&] { return viewer_options(); }, 8);
  ASSERT_EQ(initials.size(), 8u);
  for (const auto& initial : initials)
    inject_datagram(*endpoint_, initial, forged_source(0));
  EXPECT_EQ(endpoint_->pending_handshakes(), config.max_handshakes_per_source);
  // Another address has slots of its own.
  inject_datagram(*endpoint_, initials.back(), forged_source(1));
  inject_datagram(*endpoint_, initials.front(), forged_source(1));
  EXPECT_EQ(endpoint_->pending_handshakes(), config.max_handshakes_per_source + 1);
}

// A source at its cap is answered with a Retry instead of silence, so a
// client sharing the address can prove it and come in.
TEST_F(EndpointTest, SourceAtItsCapIsAnsweredWithRetry) {
  TransportConfig config = test_config();
  config.retry_threshold = 1000;
  config.handshake_timeout = 10s;
  start(config);
  const std::size_t cap = config.max_handshakes_per_source;
  auto initials = capture_initials(*runtime_, [&] { return viewer_options(); }, cap + 1);
  ASSERT_EQ(initials.size(), cap + 1);
  asio::io_context context;
  asio::ip::udp::socket source(context, {asio::ip::address_v4::loopback(), 0});
  source.non_blocking(true);
  // The Retry packets that reach `source`: any within `wait`, and once one
  // came, any more within a short while after it.
  auto retries_received = [&](std::chrono::milliseconds wait) {
    constexpr auto kMoreWithin = 500ms;
    std::size_t retries = 0;
    base::Bytes datagram(65536);
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      error_code ec;
      const auto n = source.receive(asio::buffer(datagram), 0, ec);
      if (ec) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      constexpr std::uint8_t kRetry = 0xf0;  // long header, fixed bit, type Retry
      if (n > 0 && (datagram[0] & kRetry) == kRetry && ++retries == 1) {
        until = std::chrono::steady_clock::now() + kMoreWithin;
      }
    }
    return retries;
  };
  for (std::size_t i = 0; i < cap; ++i)
    inject_datagram(*endpoint_, initials[i], source.local_endpoint());
  EXPECT_EQ(endpoint_->pending_handshakes(), cap);
  EXPECT_EQ(retries_received(500ms), 0u) << "a Retry below the cap";

  inject_datagram(*endpoint_, initials[cap], source.local_endpoint());
  EXPECT_EQ(endpoint_->pending_handshakes(), cap);
  EXPECT_EQ(retries_received(kWait), 1u);
}

// A flood of half-open handshakes from the viewer's own address (a shared
// NAT, or this machine) never keeps the viewer out: past the address's cap
// the viewer is sent a Retry, and once it has proved the address it gets a
// slot, in a table full of the flooder's proved handshakes by pushing out
// the oldest. Before, the flood's handshakes held the address's slots and
// the viewer's Initials were dropped until they timed out. A flooder that
// proves another address fills the table too, and gives up its own slots.
TEST_F(EndpointTest, ViewerSharingAnAddressWithAHandshakeFloodIsAdmitted) {
  enum class Kind {
    replayed_initials,
    stalled_before_retry,
    stalled_after_retry,
    stalled_after_retry_elsewhere,
  };
  TransportConfig config = test_config();
  // Long enough that a flood slowed down by a loaded machine still fills
  // the table before its first handshakes run out of time.
  config.handshake_timeout = 30s;
  struct Case {
    const char* name;
    Kind kind;
    std::size_t flood_holds;  // handshakes in progress before the viewer comes
  };
  const std::vector<Case> cases = {
      {"Initials replayed from the viewer's address", Kind::replayed_initials,
       config.max_handshakes_per_source},
      {"clients that stall before proving the address", Kind::stalled_before_retry,
       config.max_handshakes_per_source},
      {"clients that prove the address and stall", Kind::stalled_after_retry,
       config.max_pending_handshakes},
      {"clients that prove another address and stall", Kind::stalled_after_retry_elsewhere,
       config.max_pending_handshakes},
  };
  const auto elsewhere = asio::ip::make_address("127.0.0.2");
  constexpr std::size_t kCaptured = 40;
  constexpr auto kClientInterval = 2ms;
  // Enough clients at once to fill the table within a few of their lives,
  // few enough that their one thread answers each Retry before it gives up.
  constexpr std::size_t kClientsInFlight = 32;
  constexpr auto kClientGivesUp = 1s;
  // Filling the table takes a fraction of a second on a quiet machine.
  constexpr auto kFloodWait = 60s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(config);
    allow({viewer_.public_key});
    std::optional<asio::io_context> context;
    std::optional<asio::ip::udp::socket> sink;  // where the replays' answers go
    std::optional<InitialFlood> replays;
    std::optional<HalfOpenFlood> clients;
    if (c.kind == Kind::replayed_initials) {
      auto initials = capture_initials(*runtime_, [&] { return viewer_options(); }, kCaptured);
      ASSERT_EQ(initials.size(), kCaptured);
      context.emplace();
      sink.emplace(*context, asio::ip::udp::endpoint{asio::ip::address_v4::loopback(), 0});
      replays.emplace(*endpoint_, std::move(initials),
                      [from = sink->local_endpoint()](std::size_t) { return from; });
    } else {
      clients.emplace(
          address_,
          c.kind == Kind::stalled_before_retry ? HalfOpenRelay::Answers::none
                                               : HalfOpenRelay::Answers::retry_only,
          [&] { return viewer_options(); }, kClientInterval,
          c.kind == Kind::stalled_after_retry_elsewhere
              ? elsewhere
              : asio::ip::address(asio::ip::address_v4::loopback()),
          kClientGivesUp, kClientsInFlight);
    }
    // Unproved, the flood holds the address's slots; proved, the table's.
    // Once held, they stay held: none runs out of time during the case.
    ASSERT_TRUE(
        wait_until([&] { return endpoint_->pending_handshakes() == c.flood_holds; }, kFloodWait))
        << "the flood holds " << endpoint_->pending_handshakes() << " handshakes";
    ASSERT_TRUE(wait_until(
        [&] {
          return (replays && replays->sent() >= 2 * kCaptured) ||
                 (clients && clients->started() >= 100);
        },
        kFloodWait));

    auto viewer = connect(viewer_options(config));
    ASSERT_TRUE(viewer) << viewer.error().message();
    // Flood handshakes that ran out of time are reported before it.
    constexpr int kMaxReported = 100;
    auto accepted = accept();
    for (int i = 0; i < kMaxReported && accepted && *accepted && !**accepted; ++i)
      accepted = accept();
    ASSERT_TRUE(accepted && *accepted && **accepted);
    EXPECT_EQ((***accepted).peer_key, viewer_.public_key);
    EXPECT_LE(endpoint_->pending_handshakes(), c.flood_holds);
  }
}

// A full table makes room for a newcomer by dropping its oldest handshake
// whose address is unproved; the dropped one is not reported as a rejected
// connection.
TEST_F(EndpointTest, FullHandshakeTableDropsTheOldestUnprovedHandshake) {
  TransportConfig config = test_config();
  config.max_pending_handshakes = 2;
  config.retry_threshold = 1000;
  config.handshake_timeout = 10s;
  start(config);
  allow({viewer_.public_key});
  auto initials = capture_initials(*runtime_, [&] { return viewer_options(); }, 2);
  ASSERT_EQ(initials.size(), 2u);
  inject_datagram(*endpoint_, initials[0], forged_source(0));
  inject_datagram(*endpoint_, initials[1], forged_source(1));
  ASSERT_EQ(endpoint_->pending_handshakes(), 2u);

  auto viewer = connect(viewer_options());
  ASSERT_TRUE(viewer) << viewer.error().message();
  auto accepted = accept();
  ASSERT_TRUE(accepted && *accepted);
  ASSERT_TRUE(**accepted) << (*accepted)->error().message();
  EXPECT_EQ(endpoint_->pending_handshakes(), 1u);
}

// A datagram that never became a handshake (its Initial does not decrypt) is
// not a rejected connection: nothing reaches the accept loop, which logs
// each rejection.
TEST_F(EndpointTest, UndecryptableInitialIsNotReportedAsARejectedConnection) {
  start();
  auto initials = capture_initials(*runtime_, [&] { return viewer_options(); }, 1);
  ASSERT_EQ(initials.size(), 1u);
  base::Bytes garbled = initials[0];
  garbled.back() ^= 0xff;  // the payload's authentication tag
  inject_datagram(*endpoint_, garbled, forged_source(0));
  EXPECT_EQ(endpoint_->pending_handshakes(), 0u);
  auto got = run(runtime::select(endpoint_->accept(), runtime::sleep_branch(500ms)));
  EXPECT_TRUE(std::holds_alternative<runtime::Elapsed>(got))
      << "an undecryptable datagram was reported";
}

// One datagram to the endpoint from a plain UDP socket, and the answer if
// one comes within `wait`.
std::optional<base::Bytes> exchange(const asio::ip::udp::endpoint& to, const base::Bytes& datagram,
                                    std::chrono::milliseconds wait) {
  asio::io_context context;
  asio::ip::udp::socket socket(context, {asio::ip::address_v4::loopback(), 0});
  socket.send_to(asio::buffer(datagram), to);
  base::Bytes answer(65536);
  std::optional<base::Bytes> result;
  asio::ip::udp::endpoint from;
  socket.async_receive_from(asio::buffer(answer), from, [&](error_code ec, std::size_t n) {
    if (!ec) result = base::Bytes(answer.begin(), answer.begin() + n);
  });
  context.run_for(wait);
  return result;
}

base::Bytes long_header(std::uint32_t version, base::ByteView dcid, base::ByteView scid) {
  base::Bytes packet = {
      0xc0, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
      static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
  packet.push_back(static_cast<std::uint8_t>(dcid.size()));
  packet.insert(packet.end(), dcid.begin(), dcid.end());
  packet.push_back(static_cast<std::uint8_t>(scid.size()));
  packet.insert(packet.end(), scid.begin(), scid.end());
  packet.resize(1200, 0);
  return packet;
}

TEST_F(EndpointTest, UnknownVersionIsAnsweredWithVersionNegotiation) {
  start();
  const base::Bytes dcid(8, 0x11);
  const base::Bytes scid(8, 0x22);
  auto answer = exchange(address_, long_header(0x1a2a3a4a, dcid, scid), 2s);
  ASSERT_TRUE(answer) << "no version negotiation";
  ASSERT_GE(answer->size(), 1u + 4 + 1 + 8 + 1 + 8 + 4);
  EXPECT_TRUE((*answer)[0] & 0x80);
  EXPECT_EQ(base::Bytes(answer->begin() + 1, answer->begin() + 5), base::Bytes(4, 0));
  // The answer goes back to the client's source id, and offers version 1.
  EXPECT_EQ(base::Bytes(answer->begin() + 6, answer->begin() + 14), scid);
  const base::Bytes v1 = {0, 0, 0, 1};
  EXPECT_NE(std::search(answer->begin() + 23, answer->end(), v1.begin(), v1.end()), answer->end());
}

TEST_F(EndpointTest, UnknownConnectionGetsAShorterStatelessReset) {
  start();
  base::Bytes packet = {0x41};
  packet.resize(1 + 18 + 80, 0x33);
  auto answer = exchange(address_, packet, 2s);
  ASSERT_TRUE(answer) << "no stateless reset";
  EXPECT_LT(answer->size(), packet.size());
  EXPECT_EQ((*answer)[0] & 0xc0, 0x40);

  // Too small to answer with anything smaller: ignored.
  const base::Bytes tiny(30, 0x41);
  EXPECT_FALSE(exchange(address_, tiny, 300ms));

  // An empty datagram is ignored (the QUIC library would abort on it).
  EXPECT_FALSE(exchange(address_, {}, 300ms));

  // The endpoint goes on admitting viewers.
  allow({viewer_.public_key});
  EXPECT_TRUE(connect(viewer_options()));
}

}  // namespace
}  // namespace zentra::transport::testing
