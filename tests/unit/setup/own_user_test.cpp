// The setup server serves only the user it runs as: peers the test names the
// owner of (its own user, another uid, an owner not found) through the real
// server, a refused connection that cannot take a waiting browser's place,
// the bounded log of refusals, and a real client of another user when the
// tests run as root.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "setup/peer_user.hpp"
#include "setup_fixture.hpp"
#include "support/captured_log.hpp"
#include "support/other_user_client.hpp"
#include "support/virtual_clock.hpp"

namespace zentra::setup::testing {
namespace {

using OwnerAnswer = std::expected<std::uint32_t, platform::PeerOwnerError>;
using zentra::testing::kOtherUid;

const std::string kOtherUserReply =
    reply_bytes(status::kForbidden, content_type::kText,
                "forbidden: the setup wizard serves only the user it runs as");
const std::string kUnknownUserReply =
    reply_bytes(status::kForbidden, content_type::kText,
                "forbidden: the user of this connection could not be found");
constexpr std::string_view kStatusRequest = "GET /api/status HTTP/1.1\r\n\r\n";
constexpr std::string_view kEnableRequest =
    "POST /api/enable HTTP/1.1\r\nContent-Length: 55\r\n\r\n"
    "{\"pin\":\"739152\",\"hostName\":\"OtherUser\",\"autoStart\":true}";
constexpr std::string_view kUnregisterRequest =
    "POST /api/unregister HTTP/1.1\r\nContent-Length: 0\r\n\r\n";

std::uint32_t own_uid() {
  return static_cast<std::uint32_t>(::geteuid());
}

std::uint32_t another_uid() {
  return own_uid() == kOtherUid ? kOtherUid + 1 : kOtherUid;
}

std::string status_line(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

// The owner of each connection, named by the test per client port: the
// server's seam asks it instead of the kernel.
class NamedOwners {
 public:
  PeerOwner seam() {
    return [this](const asio::ip::tcp::socket& stream) -> OwnerAnswer {
      error_code error;
      const auto peer = stream.remote_endpoint(error);
      const std::lock_guard lock(mutex_);
      const auto named = owners_.find(peer.port());
      if (error || named == owners_.end())
        return std::unexpected(platform::PeerOwnerError("not named by the test"));
      return named->second;
    };
  }
  // A client socket of `io` bound to its port and named before it connects,
  // so the server never sees it unnamed.
  asio::ip::tcp::socket connect(asio::io_context& io, std::uint16_t port, OwnerAnswer owner) {
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::address_v4::loopback(), 0});
    {
      const std::lock_guard lock(mutex_);
      owners_.insert_or_assign(socket.local_endpoint().port(), std::move(owner));
    }
    socket.connect({asio::ip::address_v4::loopback(), port});
    return socket;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint16_t, OwnerAnswer> owners_;
};

class OwnUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("COMPUTERNAME", "TEST-PC", 1);
  }
  // Sends `request` from a client of `owner` and reads until closed.
  Exchange send_as(std::uint16_t port, OwnerAnswer owner, std::string_view request) {
    asio::io_context io;
    auto socket = owners_.connect(io, port, std::move(owner));
    asio::write(socket, asio::buffer(request));
    return read_until_closed(io, socket);
  }
  TempDir dir_;
  NamedOwners owners_;
  zentra::testing::CapturedLog log_;
};

TEST_F(OwnUserTest, OnlyTheHostsOwnUserIsServedAndOthersChangeNothing) {
  zentra::testing::VirtualClock clock;
  RunningServer server(dir_.path(), {.peer_owner = owners_.seam()}, unreachable_settings(),
                       log_.logger());
  const OwnerAnswer own = own_uid();
  const OwnerAnswer other = another_uid();
  const OwnerAnswer unknown =
      std::unexpected(platform::PeerOwnerError("socket diagnostics: no answer"));
  struct Case {
    const char* peer;
    const OwnerAnswer& owner;
    std::string_view request;
    std::string expected;  // exact, or a status line for the host's own user
  };
  const Case cases[] = {
      {"another user", other, kStatusRequest, kOtherUserReply},
      {"another user", other, kEnableRequest, kOtherUserReply},
      {"another user", other, kUnregisterRequest, kOtherUserReply},
      {"owner not found", unknown, kStatusRequest, kUnknownUserReply},
      {"owner not found", unknown, kUnregisterRequest, kUnknownUserReply},
      {"own user", own, kStatusRequest, "HTTP/1.1 200 OK"},
      {"own user", own, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + ": " + std::string(c.request));
    const Exchange result = send_as(server.port(), c.owner, c.request);
    EXPECT_TRUE(result.closed);
    if (c.expected.starts_with("HTTP/1.1 200")) {
      EXPECT_EQ(status_line(result.reply), c.expected);
    } else {
      EXPECT_EQ(result.reply, c.expected);
    }
  }
  // Nothing the others sent was routed: no unregister ran.
  EXPECT_EQ(server.registration().borrow(), 0u);
  // The own user's unregister still is.
  EXPECT_EQ(send_as(server.port(), own, kUnregisterRequest).reply,
            reply_bytes(status::kOk, content_type::kJson, "{\"ok\":true}"));
  EXPECT_EQ(server.registration().borrow(), 1u);

  // The first refusal in full, the other four summed up when the interval
  // ends (the server waits for it on the clock).
  for (int i = 0; i < 500 && clock.sleepers() == 0; ++i)
    std::this_thread::sleep_for(2ms);
  clock.advance(10s);
  std::vector<std::string> lines;
  for (int i = 0; i < 500 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(2ms);
    lines = log_.messages();
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "setup: rejected connection: from uid " + std::to_string(another_uid()) +
                           ", not the host's user (uid " + std::to_string(own_uid()) + ")",
                       "setup: rejected 4 more connections in 10 s"}));
}

TEST_F(OwnUserTest, TheOwnerNotFoundIsLoggedWithItsReason) {
  RunningServer server(dir_.path(), {.peer_owner = owners_.seam()}, unreachable_settings(),
                       log_.logger());
  const OwnerAnswer unknown = std::unexpected(
      platform::PeerOwnerError("socket diagnostics: the kernel did not answer in time"));
  EXPECT_EQ(send_as(server.port(), unknown, kStatusRequest).reply, kUnknownUserReply);
  EXPECT_EQ(log_.messages(),
            std::vector<std::string>{"setup: rejected connection: its user could not be found: "
                                     "socket diagnostics: the kernel did not answer in time"});
}

// The one place is held by the host's own user's connection, its request
// still arriving; a refused connection neither takes it nor waits for it.
TEST_F(OwnUserTest, ARefusedConnectionTakesNoPlace) {
  RunningServer server(dir_.path(), {.max_connections = 1, .peer_owner = owners_.seam()});
  asio::io_context io;
  auto waiting = owners_.connect(io, server.port(), own_uid());
  asio::write(waiting, asio::buffer(std::string_view("GET /api/status HTTP/1.1\r\n")));
  for (const OwnerAnswer& refused :
       {OwnerAnswer(another_uid()),
        OwnerAnswer(std::unexpected(platform::PeerOwnerError("not found")))}) {
    EXPECT_EQ(send_as(server.port(), refused, kStatusRequest).reply.substr(0, 22),
              "HTTP/1.1 403 Forbidden");
  }
  EXPECT_FALSE(read_until_closed(io, waiting, 200ms).closed) << "the waiting place was taken";
  asio::write(waiting, asio::buffer(std::string_view("\r\n")));
  EXPECT_EQ(status_line(read_until_closed(io, waiting).reply), "HTTP/1.1 200 OK");
}

// A peer that sends its whole request and closes before its connection is
// accepted (say, behind a queue of connections) leaves a socket that no
// process holds, which the kernel lists as root's. That is no owner, also
// for a host that runs as root: the requests change nothing.
TEST_F(OwnUserTest, APeerThatClosedBeforeItsAcceptIsNotServed) {
  RunningServer server(NotYetAccepting{}, dir_.path(), {}, unreachable_settings(), log_.logger());
  for (const std::string_view request : {kUnregisterRequest, kEnableRequest}) {
    asio::io_context io;
    asio::ip::tcp::socket gone(io);
    gone.connect({asio::ip::address_v4::loopback(), server.port()});
    asio::write(gone, asio::buffer(request));
  }
  server.start_accepting();
  // Accepted in order, and refused before the next accept: once the own
  // user's request is answered, both are behind it.
  asio::io_context io;
  asio::ip::tcp::socket own(io);
  own.connect({asio::ip::address_v4::loopback(), server.port()});
  asio::write(own, asio::buffer(kStatusRequest));
  EXPECT_EQ(status_line(read_until_closed(io, own).reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(server.registration().borrow(), 0u) << "the unregister was served";
  const auto lines = log_.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "setup: rejected connection: its user could not be found: socket diagnostics: no "
            "process holds the peer's socket (it has closed)");
}

// A refused peer's request is taken and dropped, not left unread, so the
// kernel does not answer the close with a reset (which may cost a client the
// 403 it has not read yet): the peer gets the reply, then the end of the
// stream, and the server closes once the peer has.
TEST_F(OwnUserTest, ARefusedPeerGetsItsReplyWithoutAReset) {
  RunningServer server(NotYetAccepting{}, dir_.path(), {.peer_owner = owners_.seam()});
  asio::io_context io;
  // The request has arrived, unread, before the server looks at the peer.
  auto refused = owners_.connect(io, server.port(), another_uid());
  asio::write(refused, asio::buffer(kEnableRequest));
  server.start_accepting();
  const Exchange result = read_until_closed(io, refused);
  EXPECT_EQ(result.reply, kOtherUserReply);
  EXPECT_EQ(result.end, asio::error::eof);
  // A reset would follow the end of the stream at once; none comes while
  // the peer keeps its side open.
  pollfd state{.fd = refused.native_handle(), .events = 0, .revents = 0};
  EXPECT_EQ(::poll(&state, 1, 1000), 0) << "events " << state.revents;
}

// A real client of another user (uid 54321, no groups), against the kernel's
// record: refused on every route, and the waiting place of the host's own
// user is kept.
TEST_F(OwnUserTest, AnotherUsersClientIsRefusedByTheKernelsRecord) {
  if (!zentra::testing::can_switch_users())
    GTEST_SKIP() << "needs root to connect as another user (uid " << kOtherUid << ")";
  RunningServer server(dir_.path(), {.max_connections = 1}, unreachable_settings(), log_.logger());
  asio::io_context io;
  asio::ip::tcp::socket waiting(io);
  waiting.connect({asio::ip::address_v4::loopback(), server.port()});
  asio::write(waiting, asio::buffer(std::string_view("GET /api/status HTTP/1.1\r\n")));
  for (const std::string_view request : {kStatusRequest, kEnableRequest, kUnregisterRequest}) {
    SCOPED_TRACE(request);
    zentra::testing::OtherUserClient client(server.port(), request);
    EXPECT_EQ(client.received(), kOtherUserReply);
  }
  EXPECT_EQ(server.registration().borrow(), 0u);
  EXPECT_FALSE(read_until_closed(io, waiting, 200ms).closed) << "the waiting place was taken";
  asio::write(waiting, asio::buffer(std::string_view("\r\n")));
  EXPECT_EQ(status_line(read_until_closed(io, waiting).reply), "HTTP/1.1 200 OK");
  const auto lines = log_.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "setup: rejected connection: from uid " + std::to_string(kOtherUid) +
                               ", not the host's user (uid " + std::to_string(own_uid()) + ")");
}

}  // namespace
}  // namespace zentra::setup::testing
