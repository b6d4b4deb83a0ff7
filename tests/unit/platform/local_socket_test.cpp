#include "platform/local_socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/random.hpp"
#include "support/async.hpp"

namespace zentra::platform {
namespace {

namespace fs = std::filesystem;
using fs::perms;

constexpr perms kPermissionMask = perms::mask;

class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zentra-ls-" + std::to_string(base::random_u64()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return zentra::testing::run_async(io_, std::move(task));
  }

  fs::path root_;
  asio::io_context io_;
};

TEST_F(LocalSocketTest, CreatesPrivateFolderAndOwnerOnlySocketAndRemovesItOnClose) {
  const fs::path path = root_ / "run" / "agent.sock";
  {
    auto listener = LocalListener::bind(io_.get_executor(), path);
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_EQ(fs::status(root_ / "run").permissions() & kPermissionMask, perms::owner_all);
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::socket);
    EXPECT_EQ(fs::symlink_status(path).permissions() & kPermissionMask,
              perms::owner_read | perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(LocalSocketTest, TightensAnOpenFolderOfOurOwn) {
  const fs::path folder = root_ / "open";
  fs::create_directories(folder);
  fs::permissions(folder, perms::all);
  auto listener = LocalListener::bind(io_.get_executor(), folder / "agent.sock");
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(fs::status(folder).permissions() & kPermissionMask, perms::owner_all);
}

TEST_F(LocalSocketTest, ReplacesAStaleSocketFile) {
  const fs::path path = root_ / "agent.sock";
  {
    // A listener that died without removing its file.
    asio::local::stream_protocol::acceptor dead(
        io_, asio::local::stream_protocol::endpoint(path.native()));
  }
  ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
  auto listener = LocalListener::bind(io_.get_executor(), path);
  ASSERT_TRUE(listener) << listener.error().message();

  auto connected = run(connect_local(io_.get_executor(), path));
  EXPECT_TRUE(connected) << connected.error().message();
}

TEST_F(LocalSocketTest, RefusesAPathThatIsLiveOrNotASocketAndLeavesItAlone) {
  const fs::path live = root_ / "live.sock";
  asio::local::stream_protocol::acceptor other(
      io_, asio::local::stream_protocol::endpoint(live.native()));
  auto refused = LocalListener::bind(io_.get_executor(), live);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "socket path " + live.string() + ": another process is listening there");
  // The other process's listener still works.
  EXPECT_TRUE(run(connect_local(io_.get_executor(), live)));

  const fs::path file = root_ / "notes.txt";
  std::ofstream(file) << "keep me";
  auto not_socket = LocalListener::bind(io_.get_executor(), file);
  ASSERT_FALSE(not_socket);
  EXPECT_EQ(not_socket.error().message(),
            "socket path " + file.string() + ": exists and is not a socket");
  std::ifstream kept(file);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(LocalSocketTest, RefusesAPathTooLongForTheKernel) {
  const fs::path path = root_ / std::string(200, 'a');
  auto listener = LocalListener::bind(io_.get_executor(), path);
  ASSERT_FALSE(listener);
  EXPECT_NE(listener.error().message().find("File name too long"), std::string::npos)
      << listener.error().message();
}

TEST_F(LocalSocketTest, ConnectToAMissingListenerIsAnError) {
  auto connected = run(connect_local(io_.get_executor(), root_ / "nobody.sock"));
  ASSERT_FALSE(connected);
  EXPECT_EQ(
      connected.error().message().rfind("connect " + (root_ / "nobody.sock").string() + ": ", 0),
      0u)
      << connected.error().message();
}

TEST_F(LocalSocketTest, AcceptedPeerReportsOurOwnUid) {
  auto listener = LocalListener::bind(io_.get_executor(), root_ / "agent.sock");
  ASSERT_TRUE(listener) << listener.error().message();
  auto both = run([&]() -> asio::awaitable<std::pair<bool, std::uint32_t>> {
    auto client = co_await connect_local(co_await asio::this_coro::executor, listener->path());
    auto server = co_await listener->accept();
    if (!client || !server) co_return std::pair{false, 0u};
    auto peer = peer_credentials(*server);
    co_return std::pair{peer.has_value(), peer ? peer->uid : 0u};
  }());
  ASSERT_TRUE(both.first);
  EXPECT_EQ(both.second, effective_uid());
}

TEST_F(LocalSocketTest, AgentSocketPathPrefersTheRuntimeFolder) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(agent_socket_path("/data"), fs::path("/run/user/1234/zentra-agent-dev"));
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(agent_socket_path("/data"), fs::path("/data/zentra-agent-dev"));
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace zentra::platform
