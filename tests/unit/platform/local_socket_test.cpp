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

// `XDG_RUNTIME_DIR` set for the life of the object, then put back.
class RuntimeDirVariable {
 public:
  explicit RuntimeDirVariable(const std::string& value) {
    const char* saved = std::getenv(kName);
    if (saved != nullptr) saved_ = saved;
    ::setenv(kName, value.c_str(), 1);
  }
  RuntimeDirVariable(const RuntimeDirVariable&) = delete;
  RuntimeDirVariable& operator=(const RuntimeDirVariable&) = delete;
  ~RuntimeDirVariable() {
    if (saved_)
      ::setenv(kName, saved_->c_str(), 1);
    else
      ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "XDG_RUNTIME_DIR";
  std::optional<std::string> saved_;
};

// Where the host and the agent put the socket, for each kind of runtime
// folder and of `zentra-host` already in it. A runtime folder where others
// may create entries (1777 as /tmp, open without the sticky bit, open to the
// group, another user's) is never used, whatever is in it: the data folder's
// is the place, with the reason. In a runtime folder of the user's alone, a
// `zentra-host` the listener would refuse is passed over alike. The host
// binds where its place says, and an agent that chooses later finds it, also
// after another user has removed their `zentra-host` (which they can do only
// where they may write). The runtime folder keeps its mode.
TEST_F(LocalSocketTest, HostAndAgentChooseTheSameAgentSocketPlace) {
  const fs::path runtime = root_ / "runtime";
  const fs::path data = root_ / "data";
  const fs::path mine = runtime / "zentra-host";
  const fs::path fallback = data / "zentra-host" / "zentra-agent-dev";
  const RuntimeDirVariable variable(runtime.string());
  constexpr uid_t kOtherUser = 54321;
  const auto give_away = [&](const fs::path& path) {
    return ::chown(path.c_str(), kOtherUser, kOtherUser) == 0;
  };
  const std::string not_a_folder = std::generic_category().message(ENOTDIR);
  struct Runtime {
    const char* what;
    perms mode;
    bool foreign;      // given to another user (only root can)
    std::string used;  // empty: used; else why it is passed over
  };
  const Runtime runtimes[] = {
      {"private", perms::owner_all, false, ""},
      {"open to all, sticky (1777)", perms::all | perms::sticky_bit, false,
       "runtime folder " + runtime.string() + ": other users may write to it (mode 01777)"},
      {"open to all", perms::all, false,
       "runtime folder " + runtime.string() + ": other users may write to it (mode 0777)"},
      {"open to the group", perms::owner_all | perms::group_all, false,
       "runtime folder " + runtime.string() + ": other users may write to it (mode 0770)"},
      {"another user's", perms::owner_all, true,
       "runtime folder " + runtime.string() + ": belongs to another user"},
  };
  struct Entry {
    const char* what;
    std::function<bool()> prepare;  // false: cannot be set up here
    std::string passed_over;        // in a private runtime folder; empty: kept
  };
  const Entry entries[] = {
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
         return give_away(mine);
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
       "socket folder " + mine.string() + ": " + not_a_folder},
      {"a file",
       [&] {
         std::ofstream(mine) << "x";
         return true;
       },
       "socket folder " + mine.string() + ": " + not_a_folder},
  };
  int tried = 0;
  for (const Runtime& r : runtimes) {
    for (const Entry& e : entries) {
      SCOPED_TRACE(std::string(r.what) + " runtime folder, " + e.what);
      fs::remove_all(runtime);
      fs::remove_all(data);
      fs::remove_all(root_ / "target");
      fs::create_directories(runtime);
      // Only root can give a folder away; as anyone else there is none to try.
      if (!e.prepare() || (r.foreign && !give_away(runtime))) continue;
      fs::permissions(runtime, r.mode);
      ++tried;
      const std::string& reason = r.used.empty() ? e.passed_over : r.used;
      const AgentSocketPlace host = agent_socket_place(data);
      EXPECT_EQ(host.passed_over, reason);
      EXPECT_EQ(host.path, reason.empty() ? mine / "zentra-agent-dev" : fallback);
      auto listener = LocalListener::bind(io_.get_executor(), host.path);
      ASSERT_TRUE(listener) << listener.error().message();
      EXPECT_EQ(agent_socket_path(data), host.path);
      // Where others may write, they may also take away what is there.
      if (!r.used.empty()) {
        fs::remove_all(mine);
        EXPECT_EQ(agent_socket_path(data), host.path) << "after its zentra-host went";
      }
      EXPECT_TRUE(run(connect_local(io_.get_executor(), agent_socket_path(data))));
      EXPECT_EQ(fs::symlink_status(runtime).permissions() & kPermissionMask, r.mode);
    }
  }
  EXPECT_GT(tried, 0);
}

// A runtime folder that is not there, or is no folder, is not used either; a
// link to a private folder of the user's is, as the variable names it.
TEST_F(LocalSocketTest, AgentSocketNeedsARuntimeFolderThatIsThere) {
  const fs::path runtime = root_ / "runtime";
  const fs::path data = root_ / "data";
  const fs::path fallback = data / "zentra-host" / "zentra-agent-dev";
  const RuntimeDirVariable variable(runtime.string());
  EXPECT_EQ(agent_socket_place(data).passed_over,
            "runtime folder " + runtime.string() + ": " + std::generic_category().message(ENOENT));
  EXPECT_EQ(agent_socket_path(data), fallback);
  std::ofstream(runtime) << "x";
  EXPECT_EQ(agent_socket_place(data).passed_over,
            "runtime folder " + runtime.string() + ": " + std::generic_category().message(ENOTDIR));
  fs::remove(runtime);
  fs::create_directory(root_ / "private");
  fs::permissions(root_ / "private", perms::owner_all);
  fs::create_directory_symlink(root_ / "private", runtime);
  EXPECT_EQ(agent_socket_place(data).passed_over, "");
  EXPECT_EQ(agent_socket_path(data), runtime / "zentra-host" / "zentra-agent-dev");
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

// A private runtime folder is used, under a permissive umask too: the
// socket's folder in it is made 0700 and the socket 0600. Without the
// variable, the data folder is the place.
TEST_F(LocalSocketTest, AgentSocketPathPrefersAPrivateRuntimeFolder) {
  const fs::path run = root_ / "run";
  fs::create_directories(run);
  fs::permissions(run, perms::owner_all);
  {
    const RuntimeDirVariable variable(run.string());
    const mode_t old_umask = ::umask(022);
    const fs::path path = agent_socket_path(root_ / "data");
    auto listener = LocalListener::bind(io_.get_executor(), path);
    ::umask(old_umask);
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_EQ(path, run / "zentra-host" / "zentra-agent-dev");
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & kPermissionMask, perms::owner_all);
    EXPECT_EQ(fs::symlink_status(path).permissions() & kPermissionMask,
              perms::owner_read | perms::owner_write);
    EXPECT_FALSE(fs::exists(root_ / "data"));
  }
  const RuntimeDirVariable empty("");
  EXPECT_EQ(agent_socket_path("/data"), fs::path("/data/zentra-host/zentra-agent-dev"));
}

}  // namespace
}  // namespace zentra::platform
