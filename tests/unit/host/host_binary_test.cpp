// The real host binary, started from the install folder with private
// per-user folders.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/data_protection.hpp"
#include "state/state_protector.hpp"
#include "support/process_state.hpp"
#include "unit/host/running_host.hpp"

namespace zentra::host::testing {
namespace {

constexpr const char* kVersionText = "Orvix Remote Core 0.1.19\n";
constexpr const char* kListening = "setup wizard listening on http://127.0.0.1:";
constexpr const char* kAnotherHost = "another Core host is already running";
constexpr const char* kStarting = "zentra-host 0.1.19 starting (background=true)";

class HostBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"local", "xdg-data", "xdg-config", "home", "run", "bin"})
      fs::create_directories(root_ / folder);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    // The fake browser opener: records its argument and the descriptors it
    // was given, on the host's standard output.
    const fs::path opener = root_ / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\necho \"opened $*\"\n"
                          << "exec /usr/bin/find /proc/$$/fd -mindepth 1 -printf 'fd %f %l\\n'\n";
    fs::permissions(opener, fs::perms::owner_all);
  }
  // The hosts end before their folders go.
  void TearDown() override { hosts_.clear(); }

  // The environment: LOCALAPPDATA and the XDG folders unless left out by
  // `without`; the release server is a closed local port.
  platform::Environment env(std::vector<std::string> without = {}) const {
    platform::Environment e{.clear = true};
    auto add = [&](const std::string& name, const fs::path& value) {
      if (std::ranges::find(without, name) == without.end())
        e.set.emplace_back(name, value.string());
    };
    add("LOCALAPPDATA", root_ / "local");
    add("XDG_DATA_HOME", root_ / "xdg-data");
    add("XDG_CONFIG_HOME", root_ / "xdg-config");
    add("XDG_RUNTIME_DIR", root_ / "run");
    add("HOME", root_ / "home");
    e.set.emplace_back("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    e.set.emplace_back("ZENTRA_RELEASE_URL", "http://127.0.0.1:9/v1/apps/orvix-remote");
    keep_thread_sanitizer_options(e);
    return e;
  }
  fs::path data_dir(const fs::path& base = {}) const {
    return (base.empty() ? root_ / "local" : base) / "OrvixRemote" / "host-plugin";
  }
  fs::path log_file() const { return data_dir() / "host-plugin.log"; }

  RunningHost& start(std::vector<std::string> args, platform::Environment e,
                     const fs::path& exe = built_install_dir() / "zentra-host.exe") {
    hosts_.push_back(std::make_unique<RunningHost>(exe, std::move(args), std::move(e)));
    EXPECT_TRUE(hosts_.back()->started()) << hosts_.back()->start_error();
    return *hosts_.back();
  }
  RunningHost& start(std::vector<std::string> args) { return start(std::move(args), env()); }

  bool logged(const std::string& prefix, const fs::path& log) const {
    return std::ranges::any_of(log_messages(log),
                               [&](const std::string& m) { return m.starts_with(prefix); });
  }
  bool wait_logged(const std::string& prefix, const fs::path& log) const {
    return eventually([&] { return logged(prefix, log); });
  }
  bool wait_listening(const fs::path& log) const { return wait_logged(kListening, log); }
  std::string logged_url(const fs::path& log) const {
    constexpr std::string_view kPrefix = "setup wizard listening on ";
    std::string url;
    for (const auto& m : log_messages(log)) {
      if (m.starts_with(kPrefix)) url = m.substr(kPrefix.size());
    }
    return url;
  }

  // The host's running capture agent, once there is one.
  std::optional<pid_t> wait_agent(pid_t host, std::optional<pid_t> other_than = {}) const {
    std::optional<pid_t> found;
    eventually([&] {
      for (pid_t child : children_of(host)) {
        const auto args = cmdline_of(child);
        if (!args.empty() && args[0].ends_with("zentra-agent.exe") && child != other_than &&
            process_running(child)) {
          found = child;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // An install folder of its own (links to the built files), to change.
  fs::path private_install(bool with_agent) const {
    const fs::path dir = root_ / "install";
    fs::create_directories(dir);
    auto place = [&](const char* name) {
      std::error_code ec;
      fs::create_hard_link(built_install_dir() / name, dir / name, ec);
      if (ec) fs::copy_file(built_install_dir() / name, dir / name);
    };
    place("zentra-host.exe");
    if (with_agent) place("zentra-agent.exe");
    return dir;
  }

  zentra::testing::TempDir temp_{"zentra-host-bin-"};
  const fs::path root_ = temp_.path();
  std::vector<std::unique_ptr<RunningHost>> hosts_;
};

TEST_F(HostBinaryTest, VersionPrintsOneLineAndCreatesNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"--check-update", "--version"},
      {"--background", "--update-ready", "x", "--version"},
  };
  for (const auto& args : cases) {
    RunningHost& host = start(args);
    const auto status = host.wait_exit();
    ASSERT_TRUE(status) << args[0];
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(host.out(), kVersionText);
    EXPECT_EQ(host.err(), "");
    EXPECT_TRUE(fs::is_empty(root_ / "local"));
  }
}

// The host's group guard, started by hand rather than by the host: `main`
// sees the argument before anything else and refuses with 2, its reason on
// standard error, touching nothing (no data folder, log or lock) and killing
// nobody. Three ways: from another program; as the middle of a shell
// pipeline in a group of its own (job control), where it would kill the
// pipeline's last member once the first ends; and orphaned at once, where
// it would kill the shell's job. The test adopts the orphans (subreaper), so
// the orphaned guard's parent is the test, which is not the host either.
TEST_F(HostBinaryTest, AGroupGuardStartedByHandRefusesAndKillsNobody) {
  constexpr std::string_view kRefusal =
      "the group guard runs only when started by its own program\n";
  const std::string host_exe = (built_install_dir() / "zentra-host.exe").string();
  const std::string guard = "\"$0\" --zentra-group-guard";
  const fs::path err = root_ / "guard-err";
  const fs::path pids = root_ / "pids";
  const auto nothing_made = [&] {
    for (const char* folder : {"local", "xdg-data", "home"})
      EXPECT_TRUE(fs::is_empty(root_ / folder)) << folder;
  };

  {
    RunningHost& by_hand = start({"--zentra-group-guard"});
    const auto status = by_hand.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 2);
    EXPECT_EQ(by_hand.err(), kRefusal);
    EXPECT_EQ(by_hand.out(), "");
    nothing_made();
  }
  {
    // `sleep 30` ends only when the test ends it, and bash then says how
    // each member ended.
    RunningHost& shell = start({"-c",
                                "set -m; sleep 1 | " + guard +
                                    " 2>\"$1\" | sleep 30; "
                                    "echo \"${PIPESTATUS[@]}\"",
                                host_exe, err.string()},
                               env(), "/bin/bash");
    ASSERT_TRUE(eventually([&] { return read_text(err) == kRefusal; })) << read_text(err);
    std::optional<pid_t> last;
    ASSERT_TRUE(eventually([&] {
      for (pid_t child : children_of(shell.pid())) {
        const auto args = cmdline_of(child);
        if (args == std::vector<std::string>{"sleep", "1"} && process_running(child)) return false;
        if (args == std::vector<std::string>{"sleep", "30"}) last = child;
      }
      return last.has_value();
    }));
    EXPECT_TRUE(process_running(*last));
    ::kill(*last, SIGTERM);
    const auto status = shell.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(shell.out(), "0 2 143\n");
    nothing_made();
  }
  {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::remove(err);
    // The shell leads a group of its own, as a terminal's job does; the
    // guard starts once the shell has ended (and been reaped). What the
    // shell leaves behind writes nowhere near the shell's output, whose end
    // the test waits for.
    RunningHost& shell = start({"/bin/sh", "-c",
                                "sleep 30 >/dev/null 2>&1 & echo $! >\"$2\"; "
                                "(while kill -0 $$ 2>/dev/null; do sleep 0.01; done; exec " +
                                    guard +
                                    " </dev/null 2>\"$1\") >/dev/null 2>&1 & "
                                    "echo $! >>\"$2\"",
                                host_exe, err.string(), pids.string()},
                               env(), "/usr/bin/setsid");
    const auto status = shell.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    pid_t sleeper = 0;
    pid_t orphan = 0;
    ASSERT_TRUE(eventually([&] {
      std::istringstream(read_text(pids)) >> sleeper >> orphan;
      return orphan > 0;
    }));
    int guard_status = 0;
    ASSERT_EQ(::waitpid(orphan, &guard_status, 0), orphan);
    EXPECT_TRUE(WIFEXITED(guard_status) && WEXITSTATUS(guard_status) == 2) << guard_status;
    EXPECT_EQ(read_text(err), kRefusal);
    EXPECT_TRUE(process_running(sleeper));
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    nothing_made();
  }
}

TEST_F(HostBinaryTest, CheckUpdateTakesNoLockAndWritesNoLogAndFailsWithoutAnUpdater) {
  RunningHost& host = start({"--check-update"});
  const auto status = host.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(host.err().starts_with("zentra-host: ")) << host.err();
  EXPECT_EQ(host.out(), "");
  EXPECT_TRUE(fs::is_empty(root_ / "local"));
}

TEST_F(HostBinaryTest, DataFolderFallsBackToTheXdgDataFolders) {
  struct Case {
    std::vector<std::string> unset;
    fs::path base;
  } cases[] = {
      {{}, root_ / "local"},
      {{"LOCALAPPDATA"}, root_ / "xdg-data"},
      {{"LOCALAPPDATA", "XDG_DATA_HOME"}, root_ / "home" / ".local" / "share"},
  };
  for (const auto& c : cases) {
    RunningHost& host = start({"--background"}, env(c.unset));
    const fs::path log = data_dir(c.base) / "host-plugin.log";
    ASSERT_TRUE(wait_listening(log)) << c.base;
    EXPECT_EQ(log_messages(log).front(), kStarting);
    ::kill(host.pid(), SIGKILL);
    ASSERT_TRUE(host.wait_exit());
  }
}

// Under the usual permissive umask, the folders the host makes are its
// user's alone and so are the files it writes (the log's own mode is the
// logger's business); folders that were there before, the shared runtime
// folder among them, keep their modes. A shared runtime folder gets nothing:
// the agent socket is in the data folder.
TEST_F(HostBinaryTest, FoldersAndFilesTheHostMakesArePrivate) {
  const fs::perms shared = fs::perms::all | fs::perms::sticky_bit;
  fs::permissions(root_ / "run", shared);
  const fs::perms before = fs::status(root_ / "local").permissions();
  const mode_t old_umask = ::umask(022);
  RunningHost& host = start({"--background"});
  ::umask(old_umask);
  ASSERT_TRUE(wait_listening(log_file()));
  const fs::path socket = data_dir() / "zentra-host" / "zentra-agent-dev";
  const auto mode = [](const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::mask;
  };
  // The socket file appears at bind and is narrowed just after (inside the
  // private folder): the host is killed only once it has been.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(fs::symlink_status(socket)) &&
           mode(socket) == (fs::perms::owner_read | fs::perms::owner_write);
  })) << "the agent socket was never narrowed to its owner";
  ::kill(host.pid(), SIGKILL);
  ASSERT_TRUE(host.wait_exit());

  EXPECT_EQ(mode(root_ / "local"), before);
  EXPECT_EQ(mode(root_ / "run"), shared);
  EXPECT_TRUE(fs::is_empty(root_ / "run"));
  EXPECT_EQ(mode(socket.parent_path()), fs::perms::owner_all);
  EXPECT_EQ(mode(root_ / "local" / "OrvixRemote"), fs::perms::owner_all);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "local" / "OrvixRemote")) {
    if (entry.is_directory()) {
      EXPECT_EQ(mode(entry.path()), fs::perms::owner_all) << entry.path();
    } else if (entry.path() != log_file()) {
      ++files;
      EXPECT_EQ(mode(entry.path()), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
    }
  }
  EXPECT_GE(files, 1u);  // the lock file at least
}

// How many sockets in the system carry `path`: a listener, and one more for
// each connection it accepted.
std::size_t sockets_at(const fs::path& path) {
  std::ifstream table("/proc/net/unix");
  std::size_t count = 0;
  for (std::string line; std::getline(table, line);)
    if (line.ends_with(" " + path.string())) ++count;
  return count;
}

// From an earlier version: a data folder made 0755, and a `zentra-host`
// folder that another user made in the shared runtime folder. The data
// folder is narrowed (not the folders above it), and the agent socket is in
// the data folder, logged, where the agent finds it; also once the other
// user has removed their folder and the agent starts again, as the runtime
// folder is not used while others may write to it.
TEST_F(HostBinaryTest, AnOpenDataFolderIsNarrowedAndASharedRuntimeFolderPassedOver) {
  const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  fs::create_directories(data_dir());
  fs::permissions(data_dir().parent_path(), open);
  fs::permissions(data_dir(), open);
  fs::permissions(root_ / "run", fs::perms::all | fs::perms::sticky_bit);
  const fs::path foreign = root_ / "run" / "zentra-host";
  fs::create_directory(foreign);
  fs::permissions(foreign, fs::perms::owner_all);
  constexpr uid_t kOtherUser = 54321;
  // Only root can give a folder away; anyone else makes it open to others.
  if (::chown(foreign.c_str(), kOtherUser, kOtherUser) != 0)
    fs::permissions(foreign, fs::perms::all);

  // Each agent appends what it did to one record.
  const fs::path record = root_ / "agent-record";
  platform::Environment e = env();
  e.set.emplace_back("ZENTRA_FAKE_AGENT_RECORD", record.string());
  const auto connections = [&] {
    std::istringstream lines(read_text(record));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
      count += line == R"({"type":"connected"})" ? 1 : 0;
    return count;
  };
  RunningHost& host = start({"--background"}, e);
  ASSERT_TRUE(wait_listening(log_file()));
  const fs::path socket = data_dir() / "zentra-host" / "zentra-agent-dev";
  EXPECT_TRUE(std::ranges::any_of(log_messages(log_file()), [&](const std::string& m) {
    return m == "agent socket: runtime folder " + (root_ / "run").string() +
                    ": other users may write to it (mode 01777); using " +
                    socket.parent_path().string();
  }));
  const auto agent = wait_agent(host.pid());
  ASSERT_TRUE(agent);
  EXPECT_TRUE(eventually([&] { return connections() == 1; }));
  EXPECT_TRUE(eventually([&] { return sockets_at(socket) >= 2; }));  // the host accepted it

  const auto mode = [](const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::mask;
  };
  EXPECT_EQ(mode(data_dir()), fs::perms::owner_all);
  EXPECT_EQ(mode(data_dir().parent_path()), open);
  EXPECT_TRUE(fs::is_empty(foreign));

  fs::remove(foreign);
  ::kill(*agent, SIGKILL);
  ASSERT_TRUE(wait_agent(host.pid(), *agent));
  EXPECT_TRUE(eventually([&] { return connections() == 2; })) << read_text(record);
  EXPECT_FALSE(fs::exists(fs::symlink_status(foreign)));
}

TEST_F(HostBinaryTest, WithoutAnyDataFolderVariableTheHostStopsBeforeLogging) {
  RunningHost& host = start({"--background"}, env({"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}));
  const auto status = host.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(host.err(), "zentra-host: LOCALAPPDATA not set\n");
  for (const char* folder : {"local", "xdg-data", "home"})
    EXPECT_TRUE(fs::is_empty(root_ / folder)) << folder;
}

TEST_F(HostBinaryTest, SecondInstanceLogsAndEndsWhileTheFirstRunsOn) {
  RunningHost& first = start({"--background"});
  ASSERT_TRUE(wait_listening(log_file()));
  RunningHost& second = start({"--background"});
  const auto status = second.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(second.err(), "");
  const auto messages = host_messages(log_file());
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], kStarting);
  EXPECT_EQ(messages.back(), kAnotherHost);
  EXPECT_FALSE(first.status());
}

TEST_F(HostBinaryTest, StartUpErrorsGoToStandardErrorOnly) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;
    bool logged_start = true;
  } cases[] = {
      {"lock path is a folder", [&] { fs::create_directories(data_dir() / "host-plugin.lock"); },
       "zentra-host: Is a directory (os error 21)\n"},
      {"damaged state file",
       [&] {
         fs::remove_all(data_dir());
         fs::create_directories(data_dir());
         std::ofstream(data_dir() / "host-state.bin") << "not a protected state";
       },
       ""},
      {"data folder cannot be made",
       [&] {
         fs::remove_all(root_ / "local");
         std::ofstream(root_ / "local") << "a file where the folder goes";
       },
       "zentra-host: create folder " + (root_ / "local").string() +
           ": Not a directory (os error 20)\n",
       false},
  };
  for (const auto& c : cases) {
    c.prepare();
    RunningHost& host = start({"--background"});
    const auto status = host.wait_exit();
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->code, 1) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(host.err(), c.error) << c.name;
    }
    EXPECT_TRUE(host.err().starts_with("zentra-host: ")) << c.name << ": " << host.err();
    if (c.logged_start) {
      EXPECT_EQ(host_messages(log_file()).back(), kStarting) << c.name;
    }
    EXPECT_FALSE(logged(kAnotherHost, log_file())) << c.name;
  }
}

// A state file that does not load ends every start with its reason on
// standard error and is left exactly as it was: no start writes over it, so
// whatever it still holds can be recovered.
TEST_F(HostBinaryTest, DamagedStateFileEndsEveryStartAndIsNeverWritten) {
  constexpr std::string_view kNewRecord =
      R"({"version":1,"device_seed":null,"registration":null,"pin":null,)"
      R"("lockout":{"failures":0,"locked_until":0},"pairings":{"items":[]},"lan_direct":false})";
  constexpr int kStarts = 2;
  const fs::path state_file = data_dir() / "host-state.bin";
  const fs::path key_file = data_dir() / platform::kDataProtectionKeyFile;
  // The file as this installation protects `plaintext`.
  auto protect = [&](std::string_view plaintext) {
    state::DpapiProtector protector(key_file);
    auto blob = protector.protect(base::as_bytes(plaintext));
    ASSERT_TRUE(blob) << blob.error().message();
    std::ofstream(state_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(blob->data()),
               static_cast<std::streamsize>(blob->size()));
  };
  std::string later_version(kNewRecord);
  later_version.replace(later_version.find(":1,"), 3, ":2,");
  const struct Case {
    const char* name;
    std::function<void()> damage;
    std::string error;
  } cases[] = {
      {"not a protected record", [&] { std::ofstream(state_file) << "not a protected state"; },
       "protected data is not in a known format"},
      {"protected record cut short",
       [&] {
         protect(kNewRecord);
         fs::resize_file(state_file, fs::file_size(state_file) - 1);
       },
       "protected data cannot be opened: it is damaged, or was protected on another machine or "
       "under other entropy"},
      {"record text cut short", [&] { protect(R"({"version":1,"device_seed":)"); },
       "host state: EOF while parsing a value at line 1 column 27"},
      {"a later version", [&] { protect(later_version); }, "unsupported host state version 2"},
      {"key file gone",
       [&] {
         protect(kNewRecord);
         fs::remove(key_file);
       },
       "data protection key " + key_file.string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    c.damage();
    const std::string damaged = read_text(state_file);
    const auto written = fs::last_write_time(state_file);
    const bool had_key = fs::exists(key_file);
    for (int start = 0; start < kStarts; ++start) {
      RunningHost& host = this->start({"--background"});
      const auto status = host.wait_exit();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code, 1);
      EXPECT_EQ(host.err(), "zentra-host: " + c.error + "\n");
      EXPECT_EQ(read_text(state_file), damaged);
      EXPECT_EQ(fs::last_write_time(state_file), written);
      EXPECT_FALSE(fs::exists(data_dir() / "host-state.tmp"));
      EXPECT_EQ(fs::exists(key_file), had_key);
    }
  }
}

TEST_F(HostBinaryTest, BrowserOpensOnceOnTheLoggedAddressUnlessInBackground) {
  {
    RunningHost& host = start({"--background"});
    ASSERT_TRUE(wait_listening(log_file()));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.out(), "");
    ::kill(host.pid(), SIGKILL);
    ASSERT_TRUE(host.wait_exit());
    // The next host's listening line is then the only one.
    fs::remove(log_file());
  }
  RunningHost& host = start({});
  ASSERT_TRUE(wait_listening(log_file()));
  const std::string url = logged_url(log_file());
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with("/")) << url;
  ASSERT_TRUE(eventually([&] { return host.out().find("fd 2 ") != std::string::npos; }));
  std::this_thread::sleep_for(300ms);
  const std::string out = host.out();
  EXPECT_EQ(out.find("opened "), out.rfind("opened ")) << "opened twice:\n" << out;
  EXPECT_TRUE(out.starts_with("opened " + url + "\n")) << out;
  // The opener holds nothing of the host's beyond its standard streams: no
  // log or lock file, socket, pipe, event or process descriptor (find's own
  // descriptors are folders).
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("fd ")) continue;
    std::istringstream fields(line.substr(3));
    int fd = -1;
    std::string target;
    fields >> fd >> target;
    if (fd <= 2) continue;
    for (const char* held : {"host-plugin", "socket:", "pipe:", "anon_inode:", "zentra-agent"})
      EXPECT_EQ(target.find(held), std::string::npos) << line;
  }
}

TEST_F(HostBinaryTest, SupervisorStartsTheAgentAndRestartsItAfterItEnds) {
  RunningHost& host = start({"--background"});
  const auto agent = wait_agent(host.pid());
  ASSERT_TRUE(agent);
  const auto args = cmdline_of(*agent);
  EXPECT_EQ(args, (std::vector<std::string>{(built_install_dir() / "zentra-agent.exe").string(),
                                            "--dev"}));
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ(
        fs::read_symlink(fs::path("/proc") / std::to_string(*agent) / "fd" / std::to_string(fd)),
        "/dev/null");
  }
  ::kill(*agent, SIGKILL);
  const auto restarted = wait_agent(host.pid(), *agent);
  EXPECT_TRUE(restarted);
  // Exits are not logged.
  const auto messages = host_messages(log_file());
  EXPECT_EQ(messages.size(), 2u);
}

TEST_F(HostBinaryTest, DeletedAgentIsReportedOnEveryStartAttempt) {
  const fs::path install = private_install(true);
  RunningHost& host = start({"--background"}, env(), install / "zentra-host.exe");
  const auto agent = wait_agent(host.pid());
  ASSERT_TRUE(agent);
  fs::remove(install / "zentra-agent.exe");
  ::kill(*agent, SIGKILL);
  ASSERT_TRUE(wait_logged("spawn agent failed: ", log_file()));
  EXPECT_TRUE(logged("spawn agent failed: No such file or directory (os error 2)", log_file()));
}

TEST_F(HostBinaryTest, MissingAgentMeansNoSupervisorAndNoLogLine) {
  const fs::path install = private_install(false);
  RunningHost& host = start({"--background"}, env(), install / "zentra-host.exe");
  ASSERT_TRUE(wait_listening(log_file()));
  std::this_thread::sleep_for(300ms);
  // Only the agent counts: a media library may start a helper of its own
  // (GStreamer scans its plug-ins in a child when its cache is new).
  for (pid_t child : children_of(host.pid())) {
    const auto args = cmdline_of(child);
    EXPECT_FALSE(!args.empty() && args[0].ends_with("zentra-agent.exe")) << "agent pid " << child;
  }
  EXPECT_EQ(host_messages(log_file()).size(), 2u);
}

// The host ends from outside without any say; its agent must not outlive it.
// The test adopts the orphaned agent (subreaper) to see how it ended.
TEST_F(HostBinaryTest, KilledHostLeavesNoAgentRunning) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  RunningHost& host = start({"--background"});
  const auto agent = wait_agent(host.pid());
  ASSERT_TRUE(agent);
  ::kill(host.pid(), SIGKILL);
  ASSERT_TRUE(host.wait_exit());
  int status = 0;
  ASSERT_EQ(::waitpid(*agent, &status, 0), *agent);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(HostBinaryTest, HandOverWritesTheReadyFileOnceTheAgentAttached) {
  const fs::path ready = root_ / "ready";
  RunningHost& host = start({"--update-ready", ready.string(), "--background"});
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  EXPECT_EQ(read_text(ready), "19");
  EXPECT_TRUE(logged(kListening, log_file()));
  EXPECT_FALSE(host.status());
}

// The agent runs but never attaches (it looks for another socket): the hand-over
// fails after its limit, the ready file is untouched, and the agent the host
// started does not outlive the failed start.
TEST_F(HostBinaryTest, HandOverWithoutAttachedAgentFailsAndTakesTheAgentAlong) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path ready = root_ / "ready";
  std::ofstream(ready) << "old";
  platform::Environment e = env();
  e.set.emplace_back("ZENTRA_AGENT_SOCKET", (root_ / "elsewhere").string());
  RunningHost& host = start({"--background", "--update-ready", ready.string()}, e);
  const auto agent = wait_agent(host.pid());
  ASSERT_TRUE(agent);
  const auto status = host.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(host.err(), "zentra-host: updated Core could not attach its capture agent\n");
  EXPECT_EQ(read_text(ready), "old");
  // Either the host killed and reaped its agent on the way out, or the agent
  // died with the host and came to this test to be reaped.
  int agent_status = 0;
  const pid_t reaped = ::waitpid(*agent, &agent_status, 0);
  if (reaped == -1) {
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(zentra::testing::process_ended(*agent)) << "agent pid " << *agent;
  } else {
    EXPECT_EQ(reaped, *agent);
    EXPECT_TRUE(WIFSIGNALED(agent_status) && WTERMSIG(agent_status) == SIGKILL);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace zentra::host::testing
