#include "platform/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
  const fs::path path = root_ / "run" / "nested" / "agent.sock";
  {
    const mode_t old_umask = ::umask(022);
    auto listener = LocalListener::bind(io_.get_executor(), path);
    ::umask(old_umask);
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_EQ(fs::status(root_ / "run").permissions() & kPermissionMask, perms::owner_all);
    EXPECT_EQ(fs::status(root_ / "run" / "nested").permissions() & kPermissionMask,
              perms::owner_all);
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::socket);
    EXPECT_EQ(fs::symlink_status(path).permissions() & kPermissionMask,
              perms::owner_read | perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// A folder that is there already is never changed: one that others may write
// to (where another user could put a socket of their own for the agent to
// find) is refused and keeps its mode.
TEST_F(LocalSocketTest, RefusesAnExistingFolderOthersMayWriteToAndLeavesItsMode) {
  struct Case {
    perms mode;
    bool refused;
  };
  const Case cases[] = {{perms::all, true},
                        {perms::owner_all | perms::group_all, true},
                        {perms::owner_all | perms::others_write | perms::others_exec, true},
                        {perms::owner_all | perms::group_read | perms::group_exec, false},
                        {perms::owner_all, false}};
  for (const Case& c : cases) {
    const fs::path folder = root_ / ("open-" + std::to_string(static_cast<unsigned>(c.mode)));
    fs::create_directories(folder);
    fs::permissions(folder, c.mode);
    auto listener = LocalListener::bind(io_.get_executor(), folder / "agent.sock");
    EXPECT_EQ(listener.has_value(), !c.refused) << folder;
    if (c.refused) {
      EXPECT_EQ(
          listener.error().message().rfind(
              "socket folder " + folder.string() + ": other users may write to it (mode 0", 0),
          0u)
          << listener.error().message();
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "agent.sock")));
    }
    EXPECT_EQ(fs::status(folder).permissions() & kPermissionMask, c.mode) << folder;
  }
}

// The agent socket in a shared runtime folder (1777, as /tmp is): the host
// makes a private folder of its own inside it, under a permissive umask, and
// leaves the shared one as it was.
TEST_F(LocalSocketTest, AgentSocketInASharedRuntimeFolderGetsAPrivateFolderOfItsOwn) {
  const fs::path shared = root_ / "shared-run";
  fs::create_directories(shared);
  const perms shared_mode = perms::all | perms::sticky_bit;
  fs::permissions(shared, shared_mode);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
  const mode_t old_umask = ::umask(022);
  const fs::path path = agent_socket_path(root_ / "data");
  auto listener = LocalListener::bind(io_.get_executor(), path);
  ::umask(old_umask);
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");

  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(path, shared / "zentra-host" / "zentra-agent-dev");
  EXPECT_EQ(fs::status(shared).permissions() & kPermissionMask, shared_mode);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & kPermissionMask, perms::owner_all);
  EXPECT_EQ(fs::symlink_status(path).permissions() & kPermissionMask,
            perms::owner_read | perms::owner_write);
  EXPECT_FALSE(fs::exists(root_ / "data"));
  EXPECT_TRUE(run(connect_local(io_.get_executor(), path)));
}

// A `zentra-host` folder already in a shared runtime folder that the listener
// would refuse (another user's, open to others, a link, a file) is passed
// over for the one in the data folder, with the reason; ours, or none yet,
// is kept. The listener then works where the place says.
TEST_F(LocalSocketTest, AgentSocketPassesOverARuntimeFolderItCouldNotUse) {
  const fs::path shared = root_ / "shared-run";
  const fs::path data = root_ / "data";
  const fs::path mine = shared / "zentra-host";
  const fs::path fallback = data / "zentra-host" / "zentra-agent-dev";
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
  constexpr uid_t kOtherUser = 54321;
  struct Case {
    const char* what;
    std::function<bool()> prepare;  // false: cannot be set up here
    std::string passed_over;        // empty: the runtime folder's place is kept
  };
  const Case cases[] = {
      {"none yet", [] { return true; }, ""},
      {"ours and private",
       [&] {
         fs::create_directory(mine);
         fs::permissions(mine, perms::owner_all);
         return true;
       },
       ""},
      {"another user's",
       [&] {
         fs::create_directory(mine);
         fs::permissions(mine, perms::owner_all);
         return ::chown(mine.c_str(), kOtherUser, kOtherUser) == 0;
       },
       "socket folder " + mine.string() + ": belongs to another user"},
      {"open to others",
       [&] {
         fs::create_directory(mine);
         fs::permissions(mine, perms::all);
         return true;
       },
       "socket folder " + mine.string() + ": other users may write to it (mode 0777)"},
      {"a link to a private folder",
       [&] {
         fs::create_directory(root_ / "target");
         fs::permissions(root_ / "target", perms::owner_all);
         fs::create_directory_symlink(root_ / "target", mine);
         return true;
       },
       "socket folder " + mine.string() + ": " + std::generic_category().message(ENOTDIR)},
      {"a file",
       [&] {
         std::ofstream(mine) << "x";
         return true;
       },
       "socket folder " + mine.string() + ": " + std::generic_category().message(ENOTDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(shared);
    fs::remove_all(data);
    fs::remove_all(root_ / "target");
    fs::create_directories(shared);
    fs::permissions(shared, perms::all | perms::sticky_bit);
    // Only root can give a folder away; as anyone else there is none to try.
    if (!c.prepare()) continue;
    const AgentSocketPlace place = agent_socket_place(data);
    EXPECT_EQ(place.passed_over, c.passed_over);
    EXPECT_EQ(place.path, c.passed_over.empty() ? mine / "zentra-agent-dev" : fallback);
    EXPECT_EQ(agent_socket_path(data), place.path);
    auto listener = LocalListener::bind(io_.get_executor(), place.path);
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_TRUE(run(connect_local(io_.get_executor(), place.path)));
  }
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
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
  EXPECT_EQ(agent_socket_path("/data"), fs::path("/run/user/1234/zentra-host/zentra-agent-dev"));
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(agent_socket_path("/data"), fs::path("/data/zentra-host/zentra-agent-dev"));
  if (saved)
    ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace zentra::platform
