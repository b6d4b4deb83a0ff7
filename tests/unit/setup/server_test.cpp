// The setup server over a raw socket: routing, the exact reply bytes, reading
// a request that arrives in pieces, the limits on size, time and connections,
// and the refusal of foreign pages.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <thread>

#include "setup/request_reader.hpp"
#include "setup/setup_page.hpp"
#include "setup_fixture.hpp"
#include "support/virtual_clock.hpp"

namespace zentra::setup::testing {
namespace {

constexpr std::string_view kNotFoundReply =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\nnot found";
constexpr std::string_view kForbiddenReply =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\nforbidden";
constexpr std::string_view kRefusedCallbackReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 39\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n<h3>登录校验失败，请重试</h3>";

std::string status_line(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

// The page's reply: the four fixed fields, then the two that keep it out of
// other pages' frames.
std::string page_reply() {
  const std::string page = setup_page(unreachable_settings().web_client_url);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n"
         "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n\r\n" +
         page;
}

class SetupServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("COMPUTERNAME", "TEST-PC", 1);
  }
  TempDir dir_;
};

TEST_F(SetupServerTest, RoutesByExactMethodAndPathAndRepliesInTheFixedForm) {
  RunningServer server(dir_.path());
  const std::string page = page_reply();
  struct Case {
    std::string request;
    std::string expected_status_line;
    std::string exact_reply;  // when not empty
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", page},
      {"GET\r\n\r\n", "HTTP/1.1 200 OK", page},  // target defaults to "/"
      {"GET /api/status?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"GET\t/api/status\t HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"GET\xE3\x80\x80/api/status HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},  // U+3000 separates
      {"GET /api/status/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", std::string(kNotFoundReply)},
      {"get / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", std::string(kNotFoundReply)},
      {"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", std::string(kNotFoundReply)},
      {"GET /%61pi/status HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", std::string(kNotFoundReply)},
      {"\r\n\r\n", "HTTP/1.1 404 Not Found", std::string(kNotFoundReply)},
      {"POST /api/status HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found",
       std::string(kNotFoundReply)},
      {"GET /callback HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       std::string(kRefusedCallbackReply)},
      {"GET /auth/start HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
  };
  for (const auto& c : cases) {
    const Exchange result = send_request(server.port(), c.request);
    EXPECT_TRUE(result.closed) << c.request;
    EXPECT_EQ(status_line(result.reply), c.expected_status_line) << c.request;
    if (!c.exact_reply.empty()) {
      EXPECT_EQ(result.reply, c.exact_reply) << c.request;
    }
  }
}

TEST_F(SetupServerTest, EveryReplyClosesTheConnectionEvenWhenKeepAliveIsAsked) {
  RunningServer server(dir_.path());
  const Exchange result =
      send_request(server.port(),
                   "GET /nothing HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(result.closed);
  EXPECT_EQ(result.reply, kNotFoundReply);  // the second request is never read
}

TEST_F(SetupServerTest, ARequestSplitOverSeveralSegmentsIsReadWhole) {
  RunningServer server(dir_.path());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const Exchange result =
      exchange(server.port(), {"GET /api/sta", "tus HTTP/1.1\r\n" + host, "\r\n"}, 100ms);
  EXPECT_EQ(status_line(result.reply), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(result.reply).find("\"registered\":false"), std::string::npos);
}

TEST_F(SetupServerTest, APeerThatClosesAfterPartOfARequestGetsThatPartHandled) {
  RunningServer server(dir_.path());
  const Exchange result = exchange(server.port(), {"GET /api/status"}, 0ms, /*half_close=*/true);
  EXPECT_EQ(status_line(result.reply), "HTTP/1.1 200 OK");
}

TEST_F(SetupServerTest, AnEmptyConnectionIsClosedWithoutAReply) {
  RunningServer server(dir_.path());
  const Exchange empty = exchange(server.port(), {}, 0ms, /*half_close=*/true);
  EXPECT_TRUE(empty.closed);
  EXPECT_EQ(empty.reply, "");
}

TEST_F(SetupServerTest, AtTheReadTimeOutWhatArrivedIsHandledAndAnEmptyConnectionClosed) {
  zentra::testing::VirtualClock clock;
  RunningServer server(dir_.path());  // the host's own time-out
  constexpr auto kReadTimeout = 10s;  // peers (and the page's users) wait this long at most
  asio::io_context io;
  const auto connect = [&](std::string_view sent) {
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    if (!sent.empty()) asio::write(socket, asio::buffer(sent));
    return socket;
  };
  // The reader re-arms its sleep (to the same deadline) after every chunk,
  // so the count can dip between two looks: judge the look that ended the
  // wait.
  const auto wait_for_sleepers = [&](std::size_t count) {
    std::size_t seen = clock.sleepers();
    for (int i = 0; i < 500 && seen < count; ++i) {
      std::this_thread::sleep_for(2ms);
      seen = clock.sleepers();
    }
    ASSERT_GE(seen, count);
  };
  // Requests that never show an empty line, held open: the bare method, a
  // request with LF line ends only; and a peer that sends nothing.
  struct Case {
    std::string_view sent;
    std::string expected;
  };
  const Case cases[] = {
      {"GET\r\n", page_reply()},
      {"GET / HTTP/1.1\nConnection: keep-alive\n\n", page_reply()},
      {"GET /api/status HTTP/1.1\n\n", ""},  // checked by its status line below
      {"", ""},
  };
  std::vector<asio::ip::tcp::socket> early;
  for (const auto& c : cases) {
    early.push_back(connect(c.sent));
    wait_for_sleepers(early.size());
  }
  clock.advance(kReadTimeout - 1s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(early.front().available(), 0u);         // nothing answered before the time is up
  asio::ip::tcp::socket late = connect("GET\r\n");  // its own time starts now
  wait_for_sleepers(std::size(cases) + 1);
  clock.advance(1s);  // the early requests' time is up, the late one's is not

  for (std::size_t i = 0; i < early.size(); ++i) {
    SCOPED_TRACE(cases[i].sent);
    const Exchange result = read_until_closed(io, early[i]);
    EXPECT_TRUE(result.closed);
    if (cases[i].sent.starts_with("GET /api/status")) {
      EXPECT_EQ(status_line(result.reply), "HTTP/1.1 200 OK");
      EXPECT_NE(body_of(result.reply).find("\"registered\":false"), std::string::npos);
    } else {
      EXPECT_EQ(result.reply, cases[i].expected);
    }
  }

  // Still inside its time: it waits, and an empty line completes it at once.
  asio::write(late, asio::buffer(std::string_view("\r\n")));
  const Exchange late_result = read_until_closed(io, late);
  EXPECT_EQ(late_result.reply, page_reply());
}

TEST_F(SetupServerTest, ARequestLongerThanTheCapIsCutThereAndTheReplyStillArrives) {
  RunningServer server(dir_.path());
  // No end of the header block within the cap: what the cap allowed is
  // routed, and the rest of the request, still arriving, does not reset the
  // connection under the reply.
  const std::string huge = "GET / HTTP/1.1\r\nX-Fill: " + std::string(4 * kMaxRequestBytes, 'a');
  for (int round = 0; round < 5; ++round) {
    const Exchange result = exchange(server.port(), {huge, "\r\n\r\n"}, 20ms);
    EXPECT_EQ(result.reply, page_reply());
  }
}

// With every place held by connections still waiting for their requests, a
// newcomer takes the place of the oldest of them, which is closed unanswered,
// and is served; the next accept waits the pause.
TEST_F(SetupServerTest, ANewcomerTakesThePlaceOfTheOldestConnectionStillWaiting) {
  constexpr auto kPause = 400ms;
  RunningServer server(dir_.path(), {.max_connections = 2, .eviction_pause = kPause});
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  const auto open_idle = [&](std::string_view sent) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    if (!sent.empty()) asio::write(idle.back(), asio::buffer(sent));
    std::this_thread::sleep_for(100ms);  // admitted in this order
  };
  open_idle("GET\r\n");  // a request without its end
  open_idle("");         // nothing at all

  const auto first_taken = std::chrono::steady_clock::now();
  EXPECT_EQ(send_request(server.port(), "GET / HTTP/1.1\r\n\r\n").reply, page_reply());
  const Exchange oldest = read_until_closed(io, idle[0]);
  EXPECT_TRUE(oldest.closed);
  EXPECT_EQ(oldest.reply, "");

  // The answered request gave its place back; a third idle one fills the
  // table again, and the next newcomer takes the place of the older.
  open_idle("GET /api/status HTTP/1.1\r\n");
  EXPECT_EQ(send_request(server.port(), "GET /x HTTP/1.1\r\n\r\n").reply, kNotFoundReply);
  // After a place was taken the server paused before accepting again.
  EXPECT_GE(std::chrono::steady_clock::now() - first_taken, kPause);
  const Exchange next = read_until_closed(io, idle[1]);
  EXPECT_TRUE(next.closed);
  EXPECT_EQ(next.reply, "");
  EXPECT_EQ(idle[2].available(), 0u);  // the youngest is still open and waiting
  const Exchange youngest = read_until_closed(io, idle[2], 200ms);
  EXPECT_FALSE(youngest.closed);
}

// `count` connections that each send "GET\r\n" and never end the request,
// on a thread of their own; each is opened again the moment it is closed.
class UnfinishedRequestFlood {
 public:
  UnfinishedRequestFlood(std::uint16_t port, std::size_t count) : port_(port) {
    for (std::size_t i = 0; i < count; ++i)
      asio::co_spawn(io_, hold_one(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UnfinishedRequestFlood() {
    flooding_ = false;
    io_.stop();
    thread_.join();
  }
  std::size_t opened() const { return opened_; }

 private:
  asio::awaitable<void> hold_one() {
    while (flooding_) {
      asio::ip::tcp::socket socket(io_);
      auto [connect_error] = co_await socket.async_connect(
          {asio::ip::make_address("127.0.0.1"), port_}, asio::as_tuple(asio::use_awaitable));
      if (connect_error) co_return;
      ++opened_;
      co_await asio::async_write(socket, asio::buffer(std::string_view("GET\r\n")),
                                 asio::as_tuple(asio::use_awaitable));
      Exchange ignored;
      co_await read_all(socket, ignored);
    }
  }

  const std::uint16_t port_;
  asio::io_context io_;
  std::atomic<bool> flooding_ = true;
  std::atomic<std::size_t> opened_ = 0;
  std::thread thread_;
};

// A local process holds every place with unfinished requests and reopens
// each connection the moment it is closed; the page's requests are still
// answered, one after another.
TEST_F(SetupServerTest, APageRequestIsAnsweredThroughAFloodOfUnfinishedRequests) {
  RunningServer server(dir_.path());
  UnfinishedRequestFlood flood(server.port(), kMaxSetupConnections);
  for (int i = 0; i < 500 && flood.opened() < kMaxSetupConnections; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(flood.opened(), kMaxSetupConnections);
  std::this_thread::sleep_for(200ms);  // every place held

  constexpr int kRequests = 10;
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (send_request(server.port(), "GET / HTTP/1.1\r\n\r\n").reply == page_reply()) ++answered;
  }
  EXPECT_EQ(answered, kRequests);
  EXPECT_GT(flood.opened(), kMaxSetupConnections);  // the flood's places were taken, and reopened
}

TEST_F(SetupServerTest, ForeignHostOrOriginIsRefusedAndChangesNothing) {
  RunningServer server(dir_.path());
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string request;
    bool refused;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nhost:  LocalHost:" + port + " \r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", false},                                    // no Host: a local tool
      {"GET / HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", true},  // DNS rebinding
      {"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},        // port missing
      {"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:1" + port + "\r\n\r\n", true},
      {"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n\r\n",
       true},
      // GET of the page and status may come from anywhere Host allows.
      {"GET /api/status HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n", false},
      {"GET /auth/start HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n", true},
      {"GET /auth/start HTTP/1.1\r\nOrigin: null\r\n\r\n", true},
      {"GET /auth/start HTTP/1.1\r\nOrigin: https://127.0.0.1:" + port + "\r\n\r\n", true},
      {"POST /api/unregister HTTP/1.1\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
       true},
      {"POST /api/enable HTTP/1.1\r\nOrigin: http://127.0.0.1:" + port + ".evil.example\r\n\r\n",
       true},
      {"POST /nowhere HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n", true},
      // What the browser says of the requesting page: another site (another
      // port of this address included) may only open the page and come
      // back to the callback; requests without Origin are caught too.
      {"GET /auth/start HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", true},
      {"GET /auth/start HTTP/1.1\r\nSec-Fetch-Site: same-site\r\n\r\n", true},
      {"GET /auth/start HTTP/1.1\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Site: "
       "cross-site\r\n\r\n",
       true},
      {"GET /api/status HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", true},
      {"GET /api/status HTTP/1.1\r\nsec-fetch-site:  same-origin \r\n\r\n", false},
      {"GET /api/status HTTP/1.1\r\nSec-Fetch-Site: none\r\n\r\n", false},
      {"GET /nothing HTTP/1.1\r\nSec-Fetch-Site: same-site\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", false},
      {"GET /?x=1 HTTP/1.1\r\nSec-Fetch-Site: same-site\r\n\r\n", false},
      {"GET /callback?state=x&code=y HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", true},
      {"POST /api/unregister HTTP/1.1\r\nOrigin: http://127.0.0.1:" + port +
           "\r\nSec-Fetch-Site: same-site\r\n\r\n",
       true},
      {"POST /api/enable HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", true},
      {"POST /api/unregister HTTP/1.1\r\nOrigin: http://localhost:" + port +
           "\r\nSec-Fetch-Site: same-origin\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    const Exchange result = send_request(server.port(), c.request);
    if (c.refused) {
      EXPECT_EQ(result.reply, kForbiddenReply) << c.request;
    } else {
      EXPECT_NE(status_line(result.reply), "HTTP/1.1 403 Forbidden") << c.request;
    }
  }
  // The refused sign-in starts left no sign-in in progress behind.
  std::lock_guard lock(server.context().login_mutex);
  EXPECT_FALSE(server.context().login.oauth_state.has_value());
  EXPECT_FALSE(server.context().login.dpop_key.has_value());
  // Only the one allowed unregister ran.
  EXPECT_EQ(server.registration().borrow(), 1u);
}

TEST_F(SetupServerTest, ShutdownEndsTheAcceptLoop) {
  RunningServer server(dir_.path());
  server.stop();
  EXPECT_TRUE(server.loop_ended());
  EXPECT_FALSE(server.loop_failed());
}

// The reader on its own, against a client that sends `segments` 50 ms apart
// and holds its side open: what the reader returned, and what the client saw.
struct ReaderRun {
  std::optional<std::string> received;
  Exchange seen_by_client;
};

ReaderRun run_reader(const std::vector<std::string>& segments) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  ReaderRun run;
  asio::co_spawn(
      io,
      [](asio::ip::tcp::acceptor& acceptor,
         std::optional<std::string>& out) -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto request = co_await read_setup_request(socket, std::chrono::seconds(5));
        if (request) out = std::string(request->view());
        socket.close();
      }(acceptor, run.received),
      asio::detached);
  std::thread client([&] { run.seen_by_client = exchange(port, segments, 50ms); });
  io.run_for(std::chrono::seconds(5));
  client.join();
  return run;
}

TEST(SetupRequestReader, ReadsUpToTheAnnouncedContentLength) {
  const ReaderRun run =
      run_reader({"POST /api/enable HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "{\"a\":", "1234}"});
  // The announced length ended the read: the server closed while the client
  // still held its side open.
  EXPECT_TRUE(run.seen_by_client.closed);
  ASSERT_TRUE(run.received.has_value());
  EXPECT_EQ(*run.received, "POST /api/enable HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\":1234}");
}

TEST(SetupRequestReader, ReadsNoMoreThan32768Bytes) {
  const std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
  const ReaderRun run = run_reader({head + std::string(20000, 'a'), std::string(20000, 'b')});
  EXPECT_TRUE(run.seen_by_client.closed);
  ASSERT_TRUE(run.received.has_value());
  EXPECT_EQ(*run.received,
            head + std::string(20000, 'a') + std::string(32768 - 20000 - head.size(), 'b'));
}

TEST(SetupRequestReader, CompleteSizeFollowsTheHeaderBlockAndContentLength) {
  EXPECT_EQ(complete_request_size("GET / HTTP/1.1\r\n"), std::nullopt);
  struct Case {
    std::string_view head;  // up to and including the empty line
    std::size_t body;       // the body bytes a complete request has
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\n", 5},
      {"POST / HTTP/1.1\r\nContent-Length:  7 \r\n\r\n", 7},
      {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 0},   // unreadable: no body
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 0},  // unreadable: no body
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete_request_size(std::string(c.head) + "ab"), c.head.size() + c.body) << c.head;
  }
  // Announced lengths beyond the cap (32,768 bytes, the whole request) end
  // at the cap.
  constexpr std::size_t kCap = 32768;
  const std::string at_cap_head = "POST / HTTP/1.1\r\nContent-Length: 32726\r\n\r\n";
  ASSERT_EQ(at_cap_head.size() + 32726, kCap);
  EXPECT_EQ(complete_request_size(at_cap_head), kCap);
  for (std::string_view head :
       {"POST / HTTP/1.1\r\nContent-Length: 32727\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 40000\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"}) {
    EXPECT_EQ(complete_request_size(head), kCap) << head;
  }
}

}  // namespace
}  // namespace zentra::setup::testing
