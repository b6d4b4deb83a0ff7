#include "viewer/agent/agent_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/random.hpp"
#include "proto/frame.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "support/virtual_clock.hpp"
#include "tools/fake_agent.hpp"

namespace zentra::viewer {
namespace {

namespace fs = std::filesystem;
using proto::Envelope;
using tools::AgentLink;

// Generous: these bound waits for other threads, they are not timings.
constexpr auto kPatience = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(2);
// How long a surplus agent is held, and the first pause after a failure, in
// these tests.
constexpr auto kTestReconnectGrace = std::chrono::milliseconds(500);
constexpr auto kTestInitialBackoff = std::chrono::milliseconds(5);

template <class Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

Envelope cursor(std::uint32_t x) {
  return Envelope{proto::CursorPosition{.x = x, .visible = true}};
}
Envelope video_frame(std::uint64_t sequence, std::size_t size) {
  base::Bytes data(size);
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + sequence);
  return Envelope{
      proto::VideoFrame{.sequence = sequence, .keyframe = true, .data = std::move(data)}};
}
Envelope key(std::uint32_t scancode, bool extended, bool pressed) {
  return Envelope{proto::KeyEvent{.scancode = scancode, .extended = extended, .pressed = pressed}};
}
Envelope session_switching() {
  return Envelope{proto::Notice{proto::NoticeKind::SessionSwitching, "desktop session switching"}};
}

class AgentPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zentra-pipe-" + std::to_string(base::random_u64()));
    fs::create_directories(root_);
    logger_ = runtime::open_logger((root_ / "host-plugin.log").string(), false);
    runtime_ = std::move(*runtime::Runtime::build());
  }

  void TearDown() override {
    if (shutdown_tx_) stop_server();
    runtime_.reset();
    fs::remove_all(root_);
  }

  fs::path socket_path() const { return root_ / "run" / platform::kAgentSocketName; }

  void start_server(AgentPipeOptions options = {}) {
    options.initial_backoff = kTestInitialBackoff;
    options.max_backoff = std::chrono::milliseconds(20);
    options.reconnect_grace = kTestReconnectGrace;
    auto [tx, rx] = runtime::make_watch(false);
    shutdown_tx_.emplace(std::move(tx));
    server_done_ = std::make_shared<std::atomic<bool>>(false);
    runtime::spawn(runtime_->executor(),
                   run_server(socket_path(), logger_, hub_, std::move(rx), options, server_done_));
  }

  static asio::awaitable<void> run_server(fs::path path, runtime::Logger logger,
                                          std::shared_ptr<AgentHub> hub,
                                          runtime::ShutdownWatch shutdown, AgentPipeOptions options,
                                          std::shared_ptr<std::atomic<bool>> done) {
    co_await agent_pipe_server(std::move(path), std::move(logger), std::move(hub),
                               std::move(shutdown), options);
    done->store(true);
  }

  void stop_server() {
    shutdown_tx_->send(true);
    EXPECT_TRUE(eventually([&] { return server_done_->load(); }));
    shutdown_tx_.reset();
  }

  std::string log_text() const {
    std::ifstream in(root_ / "host-plugin.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    std::istringstream lines(log_text());
    for (std::string line; std::getline(lines, line);)
      messages.push_back(line.substr(line.find(' ') + 1));
    return messages;
  }

  // Runs one step of the agent on the test thread.
  template <class T>
  std::optional<T> agent(asio::awaitable<T> step) {
    std::optional<T> result;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(step)); },
        asio::detached);
    io_.restart();
    io_.run_for(kPatience);
    EXPECT_TRUE(result.has_value()) << "the agent step did not finish";
    return result;
  }

  std::optional<AgentLink> connect() {
    auto link = agent(AgentLink::connect_with_retry(io_.get_executor(), socket_path(), kPatience));
    if (!link || !*link) {
      ADD_FAILURE() << (link ? link->error() : "no result");
      return std::nullopt;
    }
    return std::move(**link);
  }

  // Everything the host sends until it closes the link.
  std::vector<Envelope> receive_until_closed(AgentLink& link) {
    std::vector<Envelope> got;
    for (;;) {
      auto next = agent(link.receive());
      if (!next || !*next) return got;
      got.push_back(std::move(**next));
    }
  }

  std::vector<Envelope> session_items(AgentSession& session, std::size_t count) {
    std::vector<Envelope> got;
    EXPECT_TRUE(eventually([&] {
      while (auto item = session.rx().try_recv())
        got.push_back(std::move(*item));
      return got.size() >= count;
    })) << "got "
        << got.size() << " of " << count;
    return got;
  }

  fs::path root_;
  runtime::Logger logger_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<AgentHub> hub_ = agent_hub_new();
  std::optional<runtime::ShutdownSender> shutdown_tx_;
  std::shared_ptr<std::atomic<bool>> server_done_;
  asio::io_context io_;
};

TEST_F(AgentPipeTest, FramesSplitOrMergedAcrossWritesReachTheHubOnceInOrder) {
  start_server();
  struct Case {
    const char* name;
    std::size_t frame_size;  // a frame larger than one read spans several reads
    std::size_t chunk;       // bytes per write; 0 writes everything at once
  };
  const std::vector<Case> cases = {
      {"byte by byte", 64, 1},
      {"odd chunks across a large frame", 200'000, 1'000},
      {"all frames in one write", 30'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = connect();
    ASSERT_TRUE(link);
    ASSERT_TRUE(eventually([&] { return agent_attached(*hub_); }));
    auto session = hub_attach_session(hub_);

    std::vector<Envelope> sent;
    sent.push_back(tools::fake_display_list({}));
    sent.push_back(tools::fake_video_config({}));
    sent.push_back(cursor(1));
    sent.push_back(video_frame(1, c.frame_size));
    sent.push_back(Envelope{});  // an envelope without a message is passed on too
    sent.push_back(cursor(2));
    base::Bytes stream;
    for (const auto& e : sent) {
      auto frame = proto::encode_frame(e);
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const std::size_t chunk = c.chunk == 0 ? stream.size() : c.chunk;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const auto piece = base::ByteView(stream).subspan(at, std::min(chunk, stream.size() - at));
      ASSERT_TRUE(agent(link->send_bytes(piece)).value_or(false));
    }
    EXPECT_EQ(session_items(session, sent.size()), sent);

    link->close();
    ASSERT_TRUE(eventually([&] { return !agent_attached(*hub_); }));
    auto notice = session_items(session, 1);
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(notice[0], session_switching());
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(AgentPipeTest, AnOversizedPrefixEndsOnlyThatConnection) {
  start_server();
  auto session = hub_attach_session(hub_);
  auto bad = connect();
  ASSERT_TRUE(bad);
  // 8,388,609 bytes announced: refused from the prefix alone.
  const base::Bytes prefix = {0x81, 0x80, 0x80, 0x04};
  ASSERT_TRUE(agent(bad->send_bytes(prefix)).value_or(false));
  receive_until_closed(*bad);
  auto notice = session_items(session, 1);
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0], session_switching());

  // The server goes on: the next agent is attached and heard.
  auto good = connect();
  ASSERT_TRUE(good);
  ASSERT_TRUE(eventually([&] { return agent_attached(*hub_); }));
  ASSERT_TRUE(agent(good->send(cursor(9))).value_or(false));
  auto heard = session_items(session, 1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], cursor(9));
  EXPECT_EQ(log_text(), "");
}

TEST_F(AgentPipeTest, AReconnectingAgentIsAttachedAgainAndAskedForAKeyframe) {
  start_server();
  auto session = hub_attach_session(hub_);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto link = connect();
    ASSERT_TRUE(link);
    auto first = agent(link->receive());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, Envelope{proto::KeyframeRequest{}});
    EXPECT_TRUE(agent_attached(*hub_));
    link->close();
    ASSERT_TRUE(eventually([&] { return !agent_attached(*hub_); }));
  }
}

// An agent that reconnects the moment it closed is served every time, not
// refused because its old connection's end was not read yet; and the old
// connection is detached first, so the session hears of every switch.
TEST_F(AgentPipeTest, AnAgentReconnectingAtOnceIsServedAndEachSwitchIsAnnounced) {
  constexpr int kRounds = 100;
  start_server();
  auto session = hub_attach_session(hub_);
  auto link = connect();
  ASSERT_TRUE(link);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    link->close();
    link = connect();
    ASSERT_TRUE(link);
    auto first = agent(link->receive());
    ASSERT_TRUE(first && *first) << "the reconnected agent was refused";
    EXPECT_EQ(**first, Envelope{proto::KeyframeRequest{}});
    // The old connection's notice, taken each round so the queue never fills.
    auto heard = session_items(session, 1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], session_switching());
  }
  EXPECT_EQ(log_messages(), std::vector<std::string>{});
}

TEST_F(AgentPipeTest, HubItemsAreWrittenInOrderAndAReleaseListInOneWrite) {
  start_server();
  auto link = connect();
  ASSERT_TRUE(link);
  ASSERT_TRUE(eventually([&] { return agent_attached(*hub_); }));
  std::optional<AgentSession> session = hub_attach_session(hub_);

  std::vector<Envelope> input;
  input.push_back(key(44, false, true));
  input.push_back(key(30, true, true));
  input.push_back(key(17, false, true));
  input.push_back(Envelope{proto::PointerEvent{.x = 5, .y = 6, .button = 1, .pressed = true}});
  for (const auto& e : input)
    ASSERT_TRUE(hub_to_agent(*session, proto::clone_envelope(e)));

  std::vector<Envelope> got;
  for (std::size_t i = 0; i < input.size() + 1; ++i) {
    auto next = agent(link->receive());
    ASSERT_TRUE(next && *next);
    got.push_back(std::move(**next));
  }
  EXPECT_EQ(got[0], Envelope{proto::KeyframeRequest{}});
  got.erase(got.begin());
  EXPECT_EQ(got, input);

  session.reset();
  auto released = agent(link->receive_one_read());
  ASSERT_TRUE(released && *released);
  std::vector<Envelope> expected;
  expected.push_back(key(17, false, false));
  expected.push_back(key(30, true, false));
  expected.push_back(key(44, false, false));
  EXPECT_EQ(**released, expected);
}

TEST_F(AgentPipeTest, ReleaseListIsTheKeyFramesBackToBack) {
  AgentOutbound item{
      AgentOutbound::ReleaseKeys{{{.scancode = 1}, {.scancode = 2, .text = "x"}, {}}}};
  const auto bytes = encode_agent_outbound(item);
  proto::FrameBuffer buffer;
  buffer.append(bytes);
  for (const auto& expected : std::get<AgentOutbound::ReleaseKeys>(item.item).keys) {
    auto frame = proto::decode_frame(buffer);
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ(**frame, Envelope{expected});
  }
  EXPECT_TRUE(buffer.empty());
}

TEST_F(AgentPipeTest, APeerOfAnotherUserIsRefusedAndLoggedOnce) {
  AgentPipeOptions options;
  options.owner_uid = platform::effective_uid() + 1;
  options.allow_root = false;
  start_server(options);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto link = connect();
    ASSERT_TRUE(link);
    EXPECT_TRUE(receive_until_closed(*link).empty());
  }
  EXPECT_FALSE(agent_attached(*hub_));
  const std::vector<std::string> expected = {"agent pipe error: refused a client running as uid " +
                                             std::to_string(platform::effective_uid())};
  EXPECT_EQ(log_messages(), expected);
}

// The surplus agent is held for the reconnect grace on virtual time: a
// moment short of it the wait is still armed, at it the agent is refused.
TEST_F(AgentPipeTest, ASurplusAgentIsClosedAndTheServerKeepsListening) {
  zentra::testing::VirtualClock clock;
  start_server();
  auto session = hub_attach_session(hub_);
  auto first = connect();
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return agent_attached(*hub_); }));

  const runtime::TimePoint refused_at = clock.now() + kTestReconnectGrace;
  auto surplus = connect();
  ASSERT_TRUE(surplus);
  ASSERT_TRUE(eventually([&] { return clock.sleeps_until(refused_at); }));
  clock.advance(kTestReconnectGrace - std::chrono::milliseconds(1));
  EXPECT_TRUE(clock.sleeps_until(refused_at));
  EXPECT_EQ(log_text(), "");
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(receive_until_closed(*surplus).empty());
  const std::vector<std::string> expected = {
      "agent pipe error: refused a second agent while one is connected"};
  EXPECT_EQ(log_messages(), expected);
  // The refusal's back-off passes.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(kTestInitialBackoff);

  // The first agent is untouched.
  ASSERT_TRUE(agent(first->send(cursor(3))).value_or(false));
  auto heard = session_items(session, 1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], cursor(3));

  first->close();
  ASSERT_TRUE(eventually([&] { return !agent_attached(*hub_); }));
  auto next = connect();
  ASSERT_TRUE(next);
  EXPECT_TRUE(eventually([&] { return agent_attached(*hub_); }));
}

TEST_F(AgentPipeTest, ShutdownEndsTheServerAndEveryConnectionSilently) {
  start_server();
  auto link = connect();
  ASSERT_TRUE(link);
  ASSERT_TRUE(eventually([&] { return agent_attached(*hub_); }));
  stop_server();
  receive_until_closed(*link);
  EXPECT_TRUE(eventually([&] { return !agent_attached(*hub_); }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  EXPECT_EQ(log_text(), "");
}

TEST_F(AgentPipeTest, ASocketHeldByAnotherProcessIsRetriedAndLoggedOnce) {
  fs::create_directories(socket_path().parent_path());
  auto other = std::make_unique<asio::local::stream_protocol::acceptor>(
      io_, asio::local::stream_protocol::endpoint(socket_path().native()));
  start_server();
  ASSERT_TRUE(eventually([&] { return !log_text().empty(); }));
  // Several back-offs pass while the other listener holds on.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::string> expected = {"agent pipe error: socket path " +
                                             socket_path().string() +
                                             ": another process is listening there"};
  EXPECT_EQ(log_messages(), expected);

  // The other listener dies without removing its file: the server takes over.
  other.reset();
  auto link = connect();
  ASSERT_TRUE(link);
  EXPECT_TRUE(eventually([&] { return agent_attached(*hub_); }));
}

// The fake agent talks only to a listener of its own user: one that another
// user runs where the agent looks (root can make one here) is refused at
// each try, logged once, and sent nothing, not even the display list.
TEST_F(AgentPipeTest, TheFakeAgentRefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another user here";
  constexpr uid_t kOtherUser = 54321;
  constexpr auto kTries = std::chrono::milliseconds(300);
  const fs::path folder = root_ / "other";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  const fs::path path = folder / platform::kAgentSocketName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  // The other user's listener says when it listens, then how many bytes its
  // first client sent.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // Only system calls between fork and exit.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      ::_exit(1);
    }
    std::int64_t received = -1;
    ssize_t ignored = ::write(report[1], &received, sizeof received);
    const int client = ::accept(fd, nullptr, nullptr);
    received = 0;
    char buffer[256];
    for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;)
      received += n;
    ignored = ::write(report[1], &received, sizeof received);
    (void)ignored;
    // Still listening for the agent's later tries, until the test ends.
    for (;;)
      ::pause();
  }
  ::close(report[1]);
  std::int64_t received = 0;
  ASSERT_EQ(::read(report[0], &received, sizeof received), ssize_t{sizeof received});

  tools::FakeAgentOptions options;
  options.socket = path;
  options.clip = {{base::Bytes{0, 0, 0, 1, 0x65}, true}};
  options.connect_timeout = kTries;
  std::vector<std::string> record;
  const auto code = agent(
      tools::run_fake_agent(options, [&](const std::string& line) { record.push_back(line); }));
  const std::string refusal = "refused the agent socket " + path.string() +
                              ": it is served by uid " + std::to_string(kOtherUser);
  EXPECT_EQ(code, 1);
  const std::vector<std::string> expected = {R"({"type":"refused","text":")" + refusal + "\"}",
                                             R"({"type":"error","text":")" + refusal + "\"}"};
  EXPECT_EQ(record, expected);
  ASSERT_EQ(::read(report[0], &received, sizeof received), ssize_t{sizeof received});
  EXPECT_EQ(received, 0);
  ::close(report[0]);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST_F(AgentPipeTest, TheFakeAgentStreamsItsClipHonoursKeyframeRequestsAndRecordsInput) {
  // One keyframe in 40 pictures, the first at sequence 1: a keyframe out of
  // that rhythm can only come from a request.
  constexpr std::size_t kClipLength = 40;
  tools::FakeAgentOptions options;
  options.socket = socket_path();
  options.fps = 200;
  for (std::size_t i = 0; i < kClipLength; ++i) {
    options.clip.push_back({base::Bytes{0, 0, 0, 1, static_cast<std::uint8_t>(i)}, i == 0});
  }
  start_server();

  std::mutex mutex;
  std::vector<std::string> record;
  int exit_code = -1;
  std::thread agent_thread([&] {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          exit_code = co_await tools::run_fake_agent(options, [&](const std::string& line) {
            std::lock_guard lock(mutex);
            record.push_back(line);
          });
        },
        asio::detached);
    io.run();
  });
  auto recorded = [&] {
    std::lock_guard lock(mutex);
    return record;
  };

  ASSERT_TRUE(eventually([&] { return agent_attached(*hub_); }));
  std::optional<AgentSession> session = hub_attach_session(hub_);
  auto opening = session_items(*session, 3);
  ASSERT_GE(opening.size(), 3u);
  EXPECT_EQ(opening[0], tools::fake_display_list(options));
  EXPECT_EQ(opening[1], tools::fake_video_config(options));
  EXPECT_TRUE(std::holds_alternative<proto::VideoFrame>(opening[2].msg));

  // Ask in the middle of the clip, and again at each middle until a keyframe
  // breaks the rhythm: however late the agent reads a request (a busy
  // machine), the check does not depend on it, and a request read just as
  // the clip comes round to its keyframe anyway is followed by another.
  bool out_of_rhythm = false;
  ASSERT_TRUE(eventually([&] {
    while (auto item = session->rx().try_recv()) {
      const auto* frame = std::get_if<proto::VideoFrame>(&item->msg);
      if (frame == nullptr) continue;
      if (frame->keyframe && (frame->sequence - 1) % kClipLength != 0) {
        out_of_rhythm = true;
        break;
      }
      if (frame->sequence % kClipLength == kClipLength / 2) {
        EXPECT_TRUE(hub_to_agent(*session, Envelope{proto::KeyframeRequest{}}));
      }
    }
    return out_of_rhythm;
  }));

  ASSERT_TRUE(hub_to_agent(*session, key(30, false, true)));
  session.reset();  // releases the held key
  const std::string press =
      R"({"type":"key_event","scancode":30,"extended":false,"pressed":true,"lock_state":0,"text":""})";
  const std::string release =
      R"({"type":"key_event","scancode":30,"extended":false,"pressed":false,"lock_state":0,"text":""})";
  EXPECT_TRUE(eventually([&] {
    const auto lines = recorded();
    return std::find(lines.begin(), lines.end(), release) != lines.end();
  }));

  stop_server();
  agent_thread.join();
  EXPECT_EQ(exit_code, 0);
  const auto lines = recorded();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), R"({"type":"connected"})");
  EXPECT_EQ(lines.back(), R"({"type":"disconnected"})");
  const auto at_press = std::find(lines.begin(), lines.end(), press);
  EXPECT_LT(at_press, std::find(lines.begin(), lines.end(), release));
}

}  // namespace
}  // namespace zentra::viewer
