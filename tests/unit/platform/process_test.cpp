#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "base/secret.hpp"
#include "platform/group_guard.hpp"
#include "platform/process_group.hpp"
#include "runtime/deadline.hpp"
#include "support/async.hpp"
#include "support/group_guard.hpp"
#include "support/process_memory.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

namespace zentra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Memory the host has written before it starts a guarded group, and a bound
// on the anonymous memory of a small process (a sanitizer build's included)
// that a copy of such a host could not meet.
constexpr std::size_t kHostBallast = std::size_t{64} << 20;
constexpr std::uint64_t kSmallProcessKib = 16 * 1024;

// Reads a pipe to its end.
asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& pipe) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    text.append(buffer.data(), n);
    if (ec) co_return text;
  }
}

struct Outcome {
  std::expected<ExitStatus, ProcessError> status;
  std::string out;
};

// Starts `command` with its output on a pipe and waits for its end.
Outcome run(Command command) {
  command.stdout_mode = Stdio::pipe;
  return testing::run_async([&]() -> asio::awaitable<Outcome> {
    const auto executor = co_await asio::this_coro::executor;
    auto child = spawn(executor, command);
    if (!child) co_return Outcome{std::unexpected(child.error()), {}};
    auto out = child->take_stdout();
    std::string text = co_await read_all(*out);
    // g++ 12 mishandles a co_await inside a braced initializer.
    auto status = co_await child->wait();
    co_return Outcome{std::move(status), std::move(text)};
  }());
}

bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() { zentra::testing::use_test_group_guard(); }

  zentra::testing::TempDir temp_{"zentra-process-"};
  const fs::path dir_ = temp_.path();
};

TEST(ExitStatusText, NamesCodeOrSignal) {
  struct Case {
    ExitStatus status;
    const char* text;
  } cases[] = {
      {{0, 0}, "exit code 0"},
      {{3, 0}, "exit code 3"},
      {{std::nullopt, SIGKILL}, "killed by signal 9 (SIGKILL)"},
      {{std::nullopt, SIGTERM}, "killed by signal 15 (SIGTERM)"},
      {{std::nullopt, 200}, "killed by signal 200"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.status.to_string(), c.text);
}

TEST_F(ProcessTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  const std::vector<std::string> args = {"%s\n", "two words", "$HOME", "a;b", "'q'\"", ""};
  Outcome r = run({.program = "/usr/bin/printf", .args = args});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(r.status->success());
  EXPECT_EQ(r.out, "two words\n$HOME\na;b\n'q'\"\n\n");
}

TEST_F(ProcessTest, ExitCodeAndSignalAreReported) {
  Outcome exited = run({.program = "/bin/sh", .args = {"-c", "exit 7"}});
  ASSERT_TRUE(exited.status);
  EXPECT_EQ(exited.status->code, 7);
  Outcome killed = run({.program = "/bin/sh", .args = {"-c", "kill -KILL $$"}});
  ASSERT_TRUE(killed.status);
  EXPECT_EQ(killed.status->code, std::nullopt);
  EXPECT_EQ(killed.status->signal, SIGKILL);
}

TEST_F(ProcessTest, EnvironmentChoices) {
  ::setenv("ZENTRA_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("ZENTRA_PROCESS_TEST_DROP", "dropped", 1);
  Environment inherit{
      .set = {{"ZENTRA_PROCESS_TEST_NEW", "new"}, {"ZENTRA_PROCESS_TEST_KEEP", "over"}},
      .remove = {"ZENTRA_PROCESS_TEST_DROP"}};
  Outcome r = run({.program = "/usr/bin/env", .env = inherit});
  ASSERT_TRUE(r.status);
  EXPECT_NE(r.out.find("ZENTRA_PROCESS_TEST_NEW=new\n"), std::string::npos);
  EXPECT_NE(r.out.find("ZENTRA_PROCESS_TEST_KEEP=over\n"), std::string::npos);
  EXPECT_EQ(r.out.find("ZENTRA_PROCESS_TEST_KEEP=kept"), std::string::npos);
  EXPECT_EQ(r.out.find("ZENTRA_PROCESS_TEST_DROP"), std::string::npos);
  EXPECT_NE(r.out.find("PATH="), std::string::npos);

  Outcome cleared =
      run({.program = "/usr/bin/env", .env = {.clear = true, .set = {{"ONLY", "this"}}}});
  ASSERT_TRUE(cleared.status);
  EXPECT_EQ(cleared.out, "ONLY=this\n");
  ::unsetenv("ZENTRA_PROCESS_TEST_KEEP");
  ::unsetenv("ZENTRA_PROCESS_TEST_DROP");
}

TEST_F(ProcessTest, WorkingFolder) {
  Outcome r = run({.program = "/bin/pwd", .cwd = dir_});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, fs::canonical(dir_).string() + "\n");
  Outcome missing = run({.program = "/bin/pwd", .cwd = dir_ / "missing"});
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().os_code(), ENOENT);
}

TEST_F(ProcessTest, StartFailuresCarryTheOperatingSystemText) {
  const fs::path not_executable = dir_ / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    fs::path program;
    int code;
    std::string text;
  } cases[] = {
      {dir_ / "missing.exe", ENOENT, "No such file or directory (os error 2)"},
      {not_executable, EACCES, "Permission denied (os error 13)"},
      {dir_, EACCES, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    Outcome r = run({.program = c.program});
    ASSERT_FALSE(r.status) << c.program;
    EXPECT_EQ(r.status.error().os_code(), c.code) << c.program;
    EXPECT_EQ(r.status.error().message(), c.text) << c.program;
  }
}

TEST_F(ProcessTest, ChildInheritsOnlyItsStandardStreams) {
  // A descriptor opened without close-on-exec, as a library might.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  Outcome r = run({.program = "/bin/sh", .args = {"-c", "ls /proc/$$/fd"}});
  ::close(leaky);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST_F(ProcessTest, NullStdinReadsAsEmpty) {
  Outcome r = run({.program = "/bin/cat"});
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.status->success());
  EXPECT_EQ(r.out, "");
}

TEST_F(ProcessTest, PipesCarryStdinAndStderr) {
  testing::run_async([]() -> asio::awaitable<void> {
    const Command command{.program = "/bin/sh",
                          .args = {"-c", "read line; echo \"got $line\" >&2"},
                          .stdin_mode = Stdio::pipe,
                          .stderr_mode = Stdio::pipe};
    const auto executor = co_await asio::this_coro::executor;
    auto child = spawn(executor, command);
    EXPECT_TRUE(child);
    if (!child) co_return;
    EXPECT_FALSE(child->take_stdout());
    auto in = child->take_stdin();
    auto err = child->take_stderr();
    EXPECT_TRUE(in && err);
    EXPECT_FALSE(child->take_stdin());
    const std::string line = "hello\n";
    co_await asio::async_write(*in, asio::buffer(line), asio::use_awaitable);
    in->close();
    const std::string said = co_await read_all(*err);
    EXPECT_EQ(said, "got hello\n");
    auto status = co_await child->wait();
    EXPECT_TRUE(status && status->success());
  }());
}

TEST_F(ProcessTest, ExitWaitIsASelectBranchThatLosesWithoutConsumingTheExit) {
  testing::run_async([]() -> asio::awaitable<void> {
    const Command command{.program = "/bin/sleep", .args = {"30"}};
    const auto executor = co_await asio::this_coro::executor;
    auto child = spawn(executor, command);
    EXPECT_TRUE(child);
    if (!child) co_return;
    auto first = co_await runtime::select(child->exited(), runtime::sleep_branch(20ms));
    EXPECT_TRUE(std::holds_alternative<runtime::Elapsed>(first));
    EXPECT_TRUE(child->kill());
    auto second = co_await runtime::select(child->exited(), runtime::sleep_branch(30s));
    EXPECT_TRUE(std::holds_alternative<ChildExit::Output>(second));
    const auto& status = std::get<ChildExit::Output>(second);
    EXPECT_TRUE(status && status->signal == SIGKILL);
    // Once ended, the status stays available and killing is a no-op.
    EXPECT_TRUE(child->kill());
    auto again = child->try_wait();
    EXPECT_TRUE(again && *again && (*again)->signal == SIGKILL);
  }());
}

// A select loop re-arms the exit branch on every round; the exit still
// wakes the latest round (one pending wait serves them all).
TEST_F(ProcessTest, ExitWakesTheLatestOfManyArmings) {
  testing::run_async([]() -> asio::awaitable<void> {
    const Command command{.program = "/bin/sleep", .args = {"30"}};
    const auto executor = co_await asio::this_coro::executor;
    auto child = spawn(executor, command);
    EXPECT_TRUE(child);
    if (!child) co_return;
    for (int round = 0; round < 50; ++round) {
      auto outcome = co_await runtime::select(child->exited(), runtime::sleep_branch(1ms));
      EXPECT_TRUE(std::holds_alternative<runtime::Elapsed>(outcome));
    }
    EXPECT_TRUE(child->kill());
    auto outcome = co_await runtime::select(child->exited(), runtime::sleep_branch(30s));
    EXPECT_TRUE(std::holds_alternative<ChildExit::Output>(outcome));
  }());
}

// Many children ending at once are each seen, where a lost exit would wait
// for the select's 30 s. (The moment before an ended child can be reaped is
// made certain by `HiddenExit` below.)
TEST_F(ProcessTest, EveryQuickExitIsSeen) {
  constexpr int kChildren = 300;
  testing::run_async([]() -> asio::awaitable<void> {
    const Command command{.program = "/bin/true"};
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kChildren; ++i) {
      auto child = spawn(executor, command);
      EXPECT_TRUE(child);
      if (!child) co_return;
      auto outcome = co_await runtime::select(child->exited(), runtime::sleep_branch(30s));
      const auto* status = std::get_if<ChildExit::Output>(&outcome);
      EXPECT_TRUE(status != nullptr) << "exit " << i << " was not seen";
      if (status == nullptr) co_return;
      EXPECT_TRUE(*status && (*status)->success());
    }
  }());
}

// Hides the end of a process (`only`, or any when 0) from the first look
// that would have found it: that look reports it still running and leaves
// it unreaped, as waitid does when the pidfd has fired a moment before the
// process can be reaped. With `stray_wake_up`, the look at the pidfd's
// readiness that follows reports it not readable, as after a wake-up that
// was not the pidfd's; the retry timer is then an hour, so that choosing it
// over the pidfd loses the exit.
class HiddenExit : public ExitProbe {
 public:
  explicit HiddenExit(bool stray_wake_up) : stray_wake_up_(stray_wake_up) {}

  std::expected<std::optional<ExitStatus>, ProcessError> exit_of(pid_t pid, int flags) override {
    if (!hidden_ && (only_ == 0 || pid == only_)) {
      auto ended = ExitProbe::exit_of(pid, flags | WNOWAIT);
      if (ended && *ended) {
        hidden_ = true;
        return std::nullopt;
      }
    }
    return ExitProbe::exit_of(pid, flags);
  }
  bool readable(int pidfd) override {
    if (stray_wake_up_ && hidden_ && !stray_shown_) {
      stray_shown_ = true;
      return false;
    }
    return ExitProbe::readable(pidfd);
  }
  std::chrono::steady_clock::duration retry_delay() override {
    return stray_wake_up_ ? std::chrono::hours(1) : ExitProbe::retry_delay();
  }

  void only(pid_t pid) { only_ = pid; }
  bool hidden() const { return hidden_; }

 private:
  const bool stray_wake_up_;
  pid_t only_ = 0;
  bool hidden_ = false;
  bool stray_shown_ = false;
};

constexpr struct {
  const char* what;
  bool stray_wake_up;
} kHiddenExitCases[] = {
    {"woken before the child can be reaped", false},
    {"woken with the pidfd not readable", true},
};

// The exit branch is woken by the pidfd, but its look misses the end: it
// must wait again, on a short timer while the pidfd is readable, on the
// pidfd when it is not (a stray wake-up must not start a timer that polls
// for the child's life). The child ends only once the wait has started (its
// input closes then), so the miss is the look after the wake-up. The limit
// is the io_context's run, not a select branch: a select woken by its limit
// would look once more and find the exit all the same.
TEST_F(ProcessTest, AnExitTheLookAfterTheWakeUpMissesIsSeen) {
  for (const auto& c : kHiddenExitCases) {
    auto probe = std::make_shared<HiddenExit>(c.stray_wake_up);
    asio::io_context context;
    auto child = spawn(context.get_executor(),
                       {.program = "/bin/cat", .stdin_mode = Stdio::pipe, .exit_probe = probe});
    ASSERT_TRUE(child) << c.what;
    auto input = child->take_stdin();
    std::optional<ChildExit::Output> status;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { status = co_await child->wait(); },
        asio::detached);
    asio::post(context, [&] { input.reset(); });
    context.run_for(30s);
    ASSERT_TRUE(status) << c.what << ": the exit was not seen";
    EXPECT_TRUE(*status && (*status)->success()) << c.what;
    EXPECT_TRUE(probe->hidden()) << c.what;
  }
}

// The same for a killed group guard, which is reaped on the io_context: it
// must not be left a zombie.
TEST_F(ProcessTest, AKilledGuardIsReapedThoughALookMissesItsEnd) {
  asio::io_context context;
  for (const auto& c : kHiddenExitCases) {
    auto probe = std::make_shared<HiddenExit>(c.stray_wake_up);
    auto spawned = spawn(context.get_executor(), {.program = "/bin/sleep",
                                                  .args = {"30"},
                                                  .new_process_group = true,
                                                  .die_with_parent = true,
                                                  .exit_probe = probe});
    ASSERT_TRUE(spawned) << c.what;
    std::optional<Child> child(std::move(*spawned));
    const pid_t guard = testing::group_guard_of(child->pid());
    ASSERT_GT(guard, 0) << c.what;
    probe->only(guard);
    child.reset();
    context.restart();
    context.run_for(10s);
    EXPECT_TRUE(probe->hidden()) << c.what;
    EXPECT_FALSE(process_exists(guard)) << c.what << ": the guard is not reaped";
  }
}

TEST_F(ProcessTest, DropKillsAndReapsUnlessToldOtherwise) {
  asio::io_context context;
  pid_t killed = 0;
  {
    auto child = spawn(context.get_executor(), {.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    killed = child->pid();
    EXPECT_TRUE(process_exists(killed));
  }
  // Reaped too: the pid no longer exists, not even as a zombie.
  EXPECT_FALSE(process_exists(killed));

  pid_t kept = 0;
  {
    auto child = spawn(context.get_executor(),
                       {.program = "/bin/sleep", .args = {"30"}, .kill_on_drop = false});
    ASSERT_TRUE(child);
    kept = child->pid();
  }
  EXPECT_TRUE(process_exists(kept));
  ::kill(kept, SIGKILL);
  ::waitpid(kept, nullptr, 0);
}

TEST_F(ProcessTest, MovedHandleOwnsTheChild) {
  asio::io_context context;
  auto child = spawn(context.get_executor(), {.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  std::optional<Child> moved(std::move(*child));
  {
    auto emptied = std::move(child);
  }
  EXPECT_TRUE(process_exists(pid));
  moved.reset();
  EXPECT_FALSE(process_exists(pid));
}

TEST_F(ProcessTest, NewProcessGroup) {
  asio::io_context context;
  for (bool own_group : {false, true}) {
    auto child = spawn(context.get_executor(),
                       {.program = "/bin/sleep", .args = {"30"}, .new_process_group = own_group});
    ASSERT_TRUE(child);
    // The child sets its group before exec; the status pipe returns after exec.
    EXPECT_EQ(::getpgid(child->pid()) == child->pid(), own_group);
  }
}

// The host dies (here an intermediate process that started the child and
// exits); a child started with `die_with_parent` is killed with it, one
// without is not. The test process adopts the orphans as a subreaper, so it
// can see how they ended.
TEST_F(ProcessTest, ChildDiesWithItsParentOnlyWhenAsked) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (bool die_with_parent : {true, false}) {
    std::array<int, 2> report{};
    ASSERT_EQ(::pipe(report.data()), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      asio::io_context context;
      auto child = spawn(context.get_executor(), {.program = "/bin/sleep",
                                                  .args = {"30"},
                                                  .die_with_parent = die_with_parent,
                                                  .kill_on_drop = false});
      const pid_t pid = child ? child->pid() : -1;
      ssize_t ignored = ::write(report[1], &pid, sizeof pid);
      (void)ignored;
      ::_exit(0);
    }
    ::close(report[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    ASSERT_GT(child, 0);
    ::waitpid(parent, nullptr, 0);
    if (!die_with_parent) {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(process_exists(child));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << die_with_parent;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A shell leading its own group that starts `sleep 30` in the background
// (a grandchild of the test, in the shell's group), records that
// grandchild's pid in `file`, then runs `rest`.
Command shell_with_grandchild(const fs::path& file, const std::string& rest) {
  return {.program = "/bin/sh",
          .args = {"-c", "sleep 30 & echo $! > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; " + rest,
                   file.string()},
          .new_process_group = true};
}

// The pid the shell recorded, once it has (real time, generously); 0 if never.
pid_t recorded_pid(const fs::path& file) {
  for (int i = 0; i < 2000 && !fs::exists(file); ++i)
    std::this_thread::sleep_for(5ms);
  const std::string text = testing::read_text(file);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// Dropping the handle of a group leader ends what it started in its group,
// whether the leader still runs or has ended and been reaped (its guard
// then holds the group's number). The drop waits for no guard: a guard is
// killed with the group and reaped once the io_context runs, even one that
// has been stopped and would never see its pipe end. A handle that keeps
// its child running touches neither.
TEST_F(ProcessTest, DroppingAGroupLeaderEndsItsGroup) {
  asio::io_context context;
  struct Case {
    const char* what;
    std::string rest;
    bool guarded;
    bool reap_first;
    bool stop_guard;
  } cases[] = {
      {"running leader", "wait", false, false, false},
      {"running leader with a guard", "wait", true, false, false},
      {"running leader with a stopped guard", "wait", true, false, true},
      {"ended leader with a guard", "exit 3", true, true, false},
      {"ended leader with a stopped guard", "exit 3", true, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path file = dir_ / ("pid-" + std::to_string(++n));
    Command command = shell_with_grandchild(file, c.rest);
    command.die_with_parent = c.guarded;
    auto spawned = spawn(context.get_executor(), command);
    ASSERT_TRUE(spawned) << c.what;
    std::optional<Child> child(std::move(*spawned));
    const pid_t grandchild = recorded_pid(file);
    ASSERT_GT(grandchild, 0) << c.what;
    const pid_t guard = c.guarded ? testing::group_guard_of(child->pid()) : 0;
    if (c.guarded) {
      ASSERT_GT(guard, 0) << c.what;
    }
    std::optional<testing::StoppedGuard> stopped;
    if (c.stop_guard) {
      stopped.emplace(guard);
      ASSERT_TRUE(stopped->stopped()) << c.what;
    }
    if (c.reap_first) {
      auto status = testing::run_async(context, child->wait());
      ASSERT_TRUE(status) << c.what;
      EXPECT_EQ(status->code, 3) << c.what;
      EXPECT_FALSE(testing::process_ended(grandchild)) << c.what;
    }
    // On a thread of its own, given generous time: a drop that waited for a
    // stopped guard would never return (until `stopped` kills the guard).
    auto dropped = std::async(std::launch::async, [&] { child.reset(); });
    EXPECT_EQ(dropped.wait_for(10s), std::future_status::ready) << c.what;
    stopped.reset();
    dropped.wait();
    const bool ended = testing::wait_process_ended(grandchild);
    EXPECT_TRUE(ended) << c.what;
    if (!ended) ::kill(grandchild, SIGKILL);
    if (c.guarded) {
      context.restart();
      context.run_for(10s);
      EXPECT_FALSE(process_exists(guard)) << c.what << ": the guard is not reaped";
    }
  }

  const fs::path file = dir_ / "pid-kept";
  Command kept = shell_with_grandchild(file, "wait");
  kept.kill_on_drop = false;
  auto spawned = spawn(context.get_executor(), kept);
  ASSERT_TRUE(spawned);
  std::optional<Child> child(std::move(*spawned));
  const pid_t leader = child->pid();
  const pid_t grandchild = recorded_pid(file);
  child.reset();
  EXPECT_FALSE(testing::wait_process_ended(grandchild, 100ms));
  ::killpg(leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
}

// The host dies (an intermediate process that started the child exits)
// with a guarded group whose leader still runs, or has ended and been
// reaped by the host: the guard is all that is left to end the group, and
// ends the leader's own children too.
TEST_F(ProcessTest, AGuardedGroupEndsWhenTheHostDies) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* what;
    std::string rest;
    bool reap_first;
  } cases[] = {
      {"running leader with a guard", "wait", false},
      {"ended leader with a guard", "exit 3", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path file = dir_ / ("pid-" + std::to_string(++n));
    std::array<int, 2> go{};
    ASSERT_EQ(::pipe(go.data()), 0);
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      ::close(go[1]);
      asio::io_context context;
      Command command = shell_with_grandchild(file, c.rest);
      command.die_with_parent = true;
      auto child = spawn(context.get_executor(), command);
      // The guard checks who started it once it runs: the host is still
      // there for that (had it died first, the guard would refuse).
      if (child && testing::group_guard_of(child->pid()) <= 0) ::_exit(1);
      if (child && c.reap_first) (void)testing::run_async(context, child->wait());
      char byte = 0;
      ssize_t ignored = ::read(go[0], &byte, 1);  // until the test lets it die
      (void)ignored;
      ::_exit(child ? 0 : 1);
    }
    ::close(go[0]);
    const pid_t grandchild = recorded_pid(file);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host) << c.what;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    ASSERT_GT(grandchild, 0) << c.what;
    const bool ended = testing::wait_process_ended(grandchild);
    EXPECT_TRUE(ended) << c.what;
    if (!ended) ::kill(grandchild, SIGKILL);
    // The orphans (the shell, its sleep, the guard) came to this process.
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The guard is a small program started afresh, not a copy of the host: it
// holds neither the memory the host has written nor a secret the host held
// when it started the group.
TEST_F(ProcessTest, AGroupGuardHoldsNothingOfTheHost) {
  // Written, so that a copy of the host would hold it all.
  const std::vector<char> ballast(kHostBallast, 1);
  const base::SecretString secret("zentra-secret-" + std::to_string(base::random_u64()) + "-" +
                                  std::to_string(base::random_u64()));
  // The scan sees where the host keeps its secret.
  ASSERT_TRUE(testing::memory_contains(::getpid(), secret.view()));
  asio::io_context context;
  auto child = spawn(context.get_executor(), {.program = "/bin/sleep",
                                              .args = {"30"},
                                              .new_process_group = true,
                                              .die_with_parent = true});
  ASSERT_TRUE(child) << child.error().message();
  const pid_t guard = testing::group_guard_of(child->pid());
  ASSERT_GT(guard, 0);
  const auto anonymous = testing::anonymous_kib(guard);
  ASSERT_TRUE(anonymous);
  EXPECT_LT(*anonymous, kSmallProcessKib) << "the guard holds " << *anonymous << " KiB";
  EXPECT_FALSE(testing::memory_contains(guard, secret.view()));
  EXPECT_EQ(ballast.size(), kHostBallast);
  // Nor the host's environment or descriptors: its pipe and the null device.
  const fs::path proc = "/proc/" + std::to_string(guard);
  EXPECT_EQ(testing::read_text(proc / "environ"), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(proc / "fd"), fs::directory_iterator()), 3);
}

// The guard program refuses to be one (exit 2, its reason on standard
// error) when started by another program, a shell say, or by its own but
// not in a group made for it (leading its own, or in its parent's): it would
// kill a group that is not a guarded child's.
TEST_F(ProcessTest, TheGuardProgramActsOnlyWhenItsProgramStartsItInAGroupMadeForIt) {
  const std::string guard = group_guard_program().native();
  const std::string misplaced =
      "the group guard runs only in a process group the host made for it\n";
  const std::string foreign = "the group guard runs only when started by its own program\n";
  // Not the shell's last command, which a shell may exec in its own place.
  const std::string by_shell = "\"$0\" " + std::string(kGroupGuardArgument) + "; exit $?";
  struct Case {
    const char* what;
    Command command;
    std::string out;
  } cases[] = {
      {"leading its own group",
       {.program = guard, .args = {kGroupGuardArgument}, .new_process_group = true},
       misplaced + "2\n"},
      {"in its parent's group",
       {.program = guard, .args = {kGroupGuardArgument}},
       misplaced + "2\n"},
      {"started by a shell",
       {.program = "/bin/sh", .args = {"-c", by_shell, guard}},
       foreign + "2\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What it says on standard error, then its exit code.
    c.command.stderr_mode = Stdio::pipe;
    Outcome outcome = testing::run_async([&]() -> asio::awaitable<Outcome> {
      auto child = spawn(co_await asio::this_coro::executor, c.command);
      if (!child) co_return Outcome{std::unexpected(child.error()), {}};
      auto err = child->take_stderr();
      std::string text = co_await read_all(*err);
      auto status = co_await child->wait();
      co_return Outcome{std::move(status), std::move(text)};
    }());
    ASSERT_TRUE(outcome.status) << outcome.status.error().message();
    EXPECT_EQ(outcome.out + std::to_string(outcome.status->code.value_or(-1)) + "\n", c.out);
  }
}

// Without a guard program that runs, a start that asks for a guard fails
// with a clear text (the child it started is killed with its group).
TEST_F(ProcessTest, AGuardedStartWithoutAGuardProgramFails) {
  asio::io_context context;
  struct Case {
    fs::path program;
    std::string text;
  } cases[] = {
      {"", "no group guard program is set"},
      {dir_ / "missing", "the group guard could not start: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    set_group_guard_program(c.program);
    auto child = spawn(context.get_executor(), {.program = "/bin/sleep",
                                                .args = {"30"},
                                                .new_process_group = true,
                                                .die_with_parent = true});
    zentra::testing::use_test_group_guard();
    ASSERT_FALSE(child) << c.text;
    EXPECT_EQ(child.error().message(), c.text);
    EXPECT_EQ(child.error().os_code(), 0) << c.text;
  }
}

// A group is signalled only while its leader is unreaped: `peek_exit` sees
// the end and leaves the leader a zombie, so the group can still be killed;
// once the handle has reaped the leader, its number may lead another group
// and nothing is sent.
TEST_F(ProcessTest, AGroupIsKilledOnlyWhileItsLeaderIsUnreaped) {
  asio::io_context context;
  for (const bool reap_first : {false, true}) {
    const fs::path file = dir_ / (reap_first ? "pid-reaped" : "pid-unreaped");
    auto child = spawn(context.get_executor(), shell_with_grandchild(file, "exit 3"));
    ASSERT_TRUE(child);
    const pid_t grandchild = recorded_pid(file);
    ASSERT_GT(grandchild, 0);
    std::optional<ExitStatus> ended;
    for (int i = 0; i < 2000 && !ended; ++i) {
      auto peeked = child->peek_exit();
      ASSERT_TRUE(peeked);
      ended = *peeked;
      if (!ended) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 3);
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child->pid())))
        << "peek_exit reaped the child";
    EXPECT_FALSE(child->reaped());
    if (reap_first) {
      auto status = child->try_wait();
      ASSERT_TRUE(status && *status);
      EXPECT_EQ((*status)->code, 3);
      EXPECT_TRUE(child->reaped());
    }
    ASSERT_TRUE(kill_process_group(*child));
    EXPECT_EQ(testing::wait_process_ended(grandchild, reap_first ? 200ms : 10s), !reap_first)
        << reap_first;
    ::kill(grandchild, SIGKILL);
  }
}

TEST_F(ProcessTest, FindOnPath) {
  const fs::path first = dir_ / "first";
  const fs::path second = dir_ / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  std::ofstream(first / "tool") << "not executable";
  std::ofstream(second / "tool") << "#!/bin/sh\n";
  fs::permissions(second / "tool", fs::perms::owner_all);
  fs::create_directories(first / "dir-tool");
  const std::string path = first.string() + ":" + second.string();
  EXPECT_EQ(find_on_path("tool", path), second / "tool");
  EXPECT_EQ(find_on_path("dir-tool", path), std::nullopt);
  EXPECT_EQ(find_on_path("missing", path), std::nullopt);
  EXPECT_EQ(find_on_path("../tool", path), std::nullopt);
  EXPECT_EQ(find_on_path("", path), std::nullopt);
}

}  // namespace
}  // namespace zentra::platform
