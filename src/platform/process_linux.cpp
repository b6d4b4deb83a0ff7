#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/group_guard.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace zentra::platform {
namespace {

namespace fs = std::filesystem;

// The child's exit code when it noticed, before exec, that the host was
// already gone (the parent-death signal would come too late).
constexpr int kParentGoneExit = 1;
// The child's exit code after a failed exec (the parent reads the cause from
// the error pipe and never reports this code).
constexpr int kExecFailedExit = 127;
// The process group a child is put in: the host's, a new one that it leads,
// or (any other value) the existing group of that number.
constexpr pid_t kHostGroup = -1;
constexpr pid_t kNewGroup = 0;
// How soon an exit is looked for again while the pidfd is readable and the
// child cannot be reaped yet.
constexpr auto kExitRetry = std::chrono::milliseconds(2);
constexpr std::string_view kNoGuardProgram = "no group guard program is set";
constexpr std::string_view kGuardNotStarted = "the group guard could not start: ";
constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC
constexpr int kStdStreams = 3;
constexpr int kFallbackMaxFd = 65'536;

// Moves a descriptor above the standard streams, so that placing the child's
// streams with dup2 can never overwrite another of them.
std::expected<UniqueFd, ProcessError> above_std_streams(UniqueFd fd) {
  if (fd.get() >= kStdStreams) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, kStdStreams);
  if (moved < 0) return std::unexpected(ProcessError::from_os(errno));
  return UniqueFd(moved);
}

// The child's end of one standard stream, and the host's end for a pipe.
struct StreamEnds {
  UniqueFd child;  // -1 for `inherit`
  UniqueFd host;   // only for `pipe`
};

std::expected<StreamEnds, ProcessError> make_stream(Stdio mode, bool child_reads) {
  StreamEnds ends;
  if (mode == Stdio::null) {
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null.get() < 0) return std::unexpected(ProcessError::from_os(errno));
    auto raised = above_std_streams(std::move(null));
    if (!raised) return std::unexpected(raised.error());
    ends.child = std::move(*raised);
  } else if (mode == Stdio::pipe) {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(ProcessError::from_os(errno));
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    auto child = above_std_streams(child_reads ? std::move(read_end) : std::move(write_end));
    if (!child) return std::unexpected(child.error());
    ends.child = std::move(*child);
    ends.host = child_reads ? std::move(write_end) : std::move(read_end);
  }
  return ends;
}

std::vector<std::string> build_environment(const Environment& env) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto overridden = [&](std::string_view name) {
    return std::ranges::find(env.remove, name) != env.remove.end() ||
           std::ranges::any_of(env.set, [&](const auto& kv) { return kv.first == name; });
  };
  std::vector<std::string> entries;
  if (!env.clear) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (!overridden(name_of(*entry))) entries.emplace_back(*entry);
    }
  }
  for (const auto& [name, value] : env.set) {
    if (std::ranges::find(env.remove, name) == env.remove.end())
      entries.push_back(name + "=" + value);
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts)
    result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// What a forked process runs before it does anything else: the host's
// signal mask and handlers are the host's own business. Async-signal-safe.
void reset_signals_after_fork() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
  }
}

// Closes (or with `flags` CLOSE_RANGE_CLOEXEC marks) every descriptor from
// `first` on, except `keep` where the kernel lacks close_range.
// Async-signal-safe.
void close_from(int first, unsigned flags, int keep) {
  if (::syscall(SYS_close_range, first, ~0U, flags) == 0) return;
  struct rlimit limit{};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(limit.rlim_cur)
                         : kFallbackMaxFd;
  for (int fd = first; fd < max_fd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// What a forked child does before it execs, all prepared by the parent:
// after fork the child may call only async-signal-safe functions (no
// allocation), so nothing here is built in the child.
struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;                         // the host's when null
  std::array<int, kStdStreams> streams{-1, -1, -1};  // -1: the host's own
  // kHostGroup, kNewGroup, or the number of an existing group to join.
  pid_t group = kHostGroup;
  bool die_with_parent = false;
  pid_t parent = 0;
};

// Between fork and exec only async-signal-safe calls are allowed: a failure
// is reported as errno through the error pipe.
[[noreturn]] void child_after_fork(const ExecPlan& plan, int error_pipe) {
  auto fail = [&](int error) {
    ssize_t ignored = ::write(error_pipe, &error, sizeof error);
    (void)ignored;
    ::_exit(kExecFailedExit);
  };
  reset_signals_after_fork();
  if (plan.group != kHostGroup && ::setpgid(0, plan.group) != 0) fail(errno);
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The host may have died before the signal was armed.
    if (::getppid() != plan.parent) ::_exit(kParentGoneExit);
  }
  for (int target = 0; target < kStdStreams; ++target) {
    if (plan.streams[target] >= 0 && ::dup2(plan.streams[target], target) < 0) fail(errno);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail(errno);
  // Whatever the host holds above the standard streams closes at exec; the
  // error pipe stays open until then.
  close_from(kStdStreams, kCloseRangeCloexec, error_pipe);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(errno);
  ::_exit(kExecFailedExit);
}

void reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED)
    status.code = info.si_status;
  else
    status.signal = info.si_status;
  return status;
}

std::shared_ptr<ExitProbe> system_exit_probe() {
  static const auto probe = std::make_shared<ExitProbe>();
  return probe;
}

// Starts the wait for the moment to look for `pidfd`'s process's end again,
// after a look found it not reapable. While the pidfd is readable the
// process has ended and is a moment from reapable, and a wait on the pidfd
// would be no wait at all: a short timer spaces the looks. Otherwise (it
// still runs, or the wake-up that led here was not its pidfd's) the wait is
// on the pidfd, so that a stray wake-up never turns into a timer that polls
// for the process's life.
template <class Handler>
void wait_to_look_again(asio::posix::stream_descriptor& pidfd,
                        std::optional<asio::steady_timer>& retry, ExitProbe& probe,
                        Handler&& handler) {
  if (!probe.readable(pidfd.native_handle())) {
    pidfd.async_wait(asio::posix::descriptor_base::wait_read, std::forward<Handler>(handler));
    return;
  }
  if (!retry) retry.emplace(pidfd.get_executor());
  retry->expires_after(probe.retry_delay());
  retry->async_wait(std::forward<Handler>(handler));
}

// A process that has been sent SIGKILL and is reaped on the io_context (a
// group guard), with what its wait needs beyond the `Child` that killed it.
struct Reaping {
  pid_t pid = -1;
  asio::posix::stream_descriptor pidfd;
  std::optional<asio::steady_timer> retry;
  std::shared_ptr<ExitProbe> probe;
};

// Reaps the process without blocking: at once if it has ended, else once
// it can be. A context that stops first leaves it a zombie until the host
// itself ends.
void reap_when_ended(std::shared_ptr<Reaping> reaping) {
  auto ended = reaping->probe->exit_of(reaping->pid, 0);
  if (!ended || *ended) return;
  Reaping& waiting = *reaping;
  wait_to_look_again(waiting.pidfd, waiting.retry, *waiting.probe,
                     [reaping = std::move(reaping)](error_code ec) mutable {
                       if (ec) {
                         (void)reaping->probe->exit_of(reaping->pid, 0);
                         return;
                       }
                       reap_when_ended(std::move(reaping));
                     });
}

// A started child: its pid, and a pidfd that turns readable once it ends.
struct Started {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// Forks a child that does what `plan` says and execs. Returns once it has
// exec'd (its error pipe closes then), or with the reason it could not.
std::expected<Started, ProcessError> start_process(const ExecPlan& plan) {
  std::array<int, 2> error_fds{};
  if (::pipe2(error_fds.data(), O_CLOEXEC) != 0)
    return std::unexpected(ProcessError::from_os(errno));
  UniqueFd error_read(error_fds[0]);
  UniqueFd error_write(error_fds[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(ProcessError::from_os(errno));
  if (pid == 0) child_after_fork(plan, error_write.get());
  error_write.reset();

  int child_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(error_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // It exits right after reporting.
    reap_blocking(pid);
    return std::unexpected(ProcessError::from_os(child_error));
  }

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    reap_blocking(pid);
    return std::unexpected(ProcessError::from_os(error));
  }
  return Started{pid, std::move(pidfd)};
}

// The group guard of `group` (see group_guard.hpp): the guard program
// started afresh with the guard's argument and an empty environment, in the
// group, its standard input the read end of a pipe whose write end only the
// host holds, nothing else open. Unlike the fork of the host it replaces, it
// holds nothing of the host. It gets no parent-death signal: when the host
// dies it must live on long enough to see its pipe end.
struct GroupGuard {
  Started process;
  UniqueFd pipe;  // the write end
};

std::expected<GroupGuard, ProcessError> start_group_guard(pid_t group) {
  std::string program = group_guard_program().native();
  if (program.empty()) return std::unexpected(ProcessError::other(std::string(kNoGuardProgram)));
  auto watch = make_stream(Stdio::pipe, true);
  if (!watch) return std::unexpected(watch.error());
  auto null = make_stream(Stdio::null, false);
  if (!null) return std::unexpected(null.error());
  std::string argument_zero = kGroupGuardName;
  std::string argument = kGroupGuardArgument;
  std::array<char*, 3> argv{argument_zero.data(), argument.data(), nullptr};
  std::array<char*, 1> envp{nullptr};
  const ExecPlan plan{
      .path = program.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .streams = {watch->child.get(), null->child.get(), null->child.get()},
      .group = group,
  };
  auto started = start_process(plan);
  if (!started) {
    // Told apart from a failure to start the child itself.
    return std::unexpected(
        ProcessError::other(std::string(kGuardNotStarted) + started.error().message()));
  }
  return GroupGuard{std::move(*started), std::move(watch->host)};
}

}  // namespace

ProcessError ProcessError::other(std::string text) {
  return ProcessError(0, std::move(text));
}

ProcessError ProcessError::from_os(int code) {
  return ProcessError(
      code, std::system_category().message(code) + " (os error " + std::to_string(code) + ")");
}

std::string ExitStatus::to_string() const {
  if (code) return "exit code " + std::to_string(*code);
  std::string text = "killed by signal " + std::to_string(signal);
  if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
  return text;
}

std::expected<std::optional<ExitStatus>, ProcessError> ExitProbe::exit_of(pid_t pid, int flags) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | flags) != 0) {
    return std::unexpected(ProcessError::from_os(errno));
  }
  if (info.si_pid == 0) return std::nullopt;
  return status_from(info);
}

bool ExitProbe::readable(int pidfd) {
  pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A look that fails counts as readable: the short timer then keeps
  // looking through waitid, which reports what is wrong, where a wait on
  // the pidfd might never end.
  return ready != 0;
}

std::chrono::steady_clock::duration ExitProbe::retry_delay() {
  return kExitRetry;
}

Child::Child(pid_t pid, asio::posix::stream_descriptor pidfd, std::shared_ptr<ExitProbe> probe,
             bool kill_on_drop, bool leads_group)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      exit_probe_(std::move(probe)),
      kill_on_drop_(kill_on_drop),
      leads_group_(leads_group) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      exit_wait_(std::move(other.exit_wait_)),
      exit_retry_(std::move(other.exit_retry_)),
      // Copied: a moved-from handle may still be asked about its (absent)
      // child.
      exit_probe_(other.exit_probe_),
      status_(other.status_),
      kill_on_drop_(other.kill_on_drop_),
      leads_group_(other.leads_group_),
      guard_pid_(std::exchange(other.guard_pid_, -1)),
      guard_pidfd_(std::move(other.guard_pidfd_)),
      guard_pipe_(std::exchange(other.guard_pipe_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  other.pidfd_.reset();
  other.guard_pidfd_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    other.pidfd_.reset();
    exit_wait_ = std::move(other.exit_wait_);
    exit_retry_ = std::move(other.exit_retry_);
    exit_probe_ = other.exit_probe_;
    status_ = other.status_;
    kill_on_drop_ = other.kill_on_drop_;
    leads_group_ = other.leads_group_;
    guard_pid_ = std::exchange(other.guard_pid_, -1);
    guard_pidfd_ = std::move(other.guard_pidfd_);
    other.guard_pidfd_.reset();
    guard_pipe_ = std::exchange(other.guard_pipe_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  if (pid_ > 0 && !status_ && kill_on_drop_) {
    // The leader is unreaped, so the group's number is still its own.
    if (leads_group_) ::killpg(pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap_blocking(pid_);
  }
  // A child left running (no kill on drop) is not waited for: it is
  // reaped by the system once the host itself has ended.
  end_group_guard();
  pid_ = -1;
  pidfd_.reset();
}

void Child::end_group_guard() {
  if (guard_pid_ > 0) {
    // The unreaped guard keeps the group's number its own, so the group can
    // be signalled even once the leader has been reaped: what the leader
    // left in it goes, and the guard with it. SIGKILL rather than the end of
    // the pipe alone, which a stopped guard would never read; and it is
    // reaped on the io_context, as no worker may wait for a child.
    ::killpg(pid_, SIGKILL);
    ::kill(guard_pid_, SIGKILL);
    reap_when_ended(std::make_shared<Reaping>(Reaping{.pid = std::exchange(guard_pid_, -1),
                                                      .pidfd = std::move(*guard_pidfd_),
                                                      .probe = exit_probe_}));
    guard_pidfd_.reset();
  }
  if (guard_pipe_ >= 0) ::close(std::exchange(guard_pipe_, -1));
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return status_;
  auto ended = exit_probe_->exit_of(pid_, 0);
  if (ended && *ended) status_ = *ended;
  return ended;
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::peek_exit() {
  if (status_) return status_;
  return exit_probe_->exit_of(pid_, WNOWAIT);
}

std::optional<ChildExit::Output> ChildExit::poll() {
  auto status = child_->try_wait();
  if (!status) return std::unexpected(status.error());
  if (*status) return **status;
  // Woken before the child can be reaped (by the pidfd a moment too early,
  // or by a wake-up that was not the pidfd's): the select waits again, and
  // no wait would be pending to wake it.
  child_->wait_for_exit();
  return std::nullopt;
}

void ChildExit::arm(const runtime::WakerPtr& waker) {
  {
    std::lock_guard lock(child_->exit_wait_->mutex);
    child_->exit_wait_->waker = waker;
  }
  child_->wait_for_exit();
}

// Starts a wait for the child's end unless one is pending (see
// `wait_to_look_again` for which).
void Child::wait_for_exit() {
  if (!pidfd_) return;
  auto wait = exit_wait_;
  {
    std::lock_guard lock(wait->mutex);
    if (wait->pending || wait->waker.expired()) return;
    wait->pending = true;
  }
  wait_to_look_again(*pidfd_, exit_retry_, *exit_probe_, [wait](error_code) {
    runtime::WakerPtr to_wake;
    {
      std::lock_guard lock(wait->mutex);
      wait->pending = false;
      to_wake = wait->waker.lock();
    }
    if (to_wake) to_wake->wake();
  });
}

asio::awaitable<std::expected<ExitStatus, ProcessError>> Child::wait() {
  co_return co_await runtime::wait(exited());
}

std::expected<void, ProcessError> Child::kill() {
  if (status_ || pid_ <= 0) return {};
  // The pid cannot have been reused: this handle has not reaped it yet.
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(ProcessError::from_os(errno));
  return {};
}

asio::awaitable<void> Child::kill_and_wait() {
  if (!kill()) co_return;
  co_await wait();
}

std::optional<asio::posix::stream_descriptor> Child::take_stdin() {
  return std::exchange(stdin_, std::nullopt);
}
std::optional<asio::posix::stream_descriptor> Child::take_stdout() {
  return std::exchange(stdout_, std::nullopt);
}
std::optional<asio::posix::stream_descriptor> Child::take_stderr() {
  return std::exchange(stderr_, std::nullopt);
}

std::expected<Child, ProcessError> spawn(const asio::any_io_executor& executor,
                                         const Command& command) {
  std::vector<std::string> arg_texts;
  arg_texts.reserve(command.args.size() + 1);
  arg_texts.push_back(command.program.native());
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers(arg_texts);
  std::vector<std::string> env_texts = build_environment(command.env);
  std::vector<char*> envp = pointers(env_texts);
  const std::string cwd = command.cwd ? command.cwd->native() : std::string();

  const std::array<Stdio, kStdStreams> modes{command.stdin_mode, command.stdout_mode,
                                             command.stderr_mode};
  std::array<StreamEnds, kStdStreams> ends;
  std::array<int, kStdStreams> child_fds{-1, -1, -1};
  for (int i = 0; i < kStdStreams; ++i) {
    auto made = make_stream(modes[i], i == STDIN_FILENO);
    if (!made) return std::unexpected(made.error());
    ends[i] = std::move(*made);
    child_fds[i] = ends[i].child.get();
  }
  const ExecPlan plan{
      .path = argv[0],
      .argv = argv.data(),
      .envp = envp.data(),
      .cwd = command.cwd ? cwd.c_str() : nullptr,
      .streams = child_fds,
      .group = command.new_process_group ? kNewGroup : kHostGroup,
      .die_with_parent = command.die_with_parent,
      .parent = ::getpid(),
  };
  auto started = start_process(plan);
  for (auto& end : ends)
    end.child.reset();
  if (!started) return std::unexpected(started.error());

  const pid_t pid = started->pid;
  Child child(pid, asio::posix::stream_descriptor(executor, started->pidfd.release()),
              command.exit_probe ? command.exit_probe : system_exit_probe(), command.kill_on_drop,
              command.new_process_group);
  if (command.new_process_group && command.die_with_parent && command.kill_on_drop) {
    // Started once the child leads its group (it has exec'd); dropping
    // `child` on a failure kills the child and its group.
    auto guard = start_group_guard(pid);
    if (!guard) return std::unexpected(guard.error());
    child.guard_pid_ = guard->process.pid;
    child.guard_pidfd_.emplace(executor, guard->process.pidfd.release());
    child.guard_pipe_ = guard->pipe.release();
  }
  auto host_end = [&](int i) -> std::optional<asio::posix::stream_descriptor> {
    if (ends[i].host.get() < 0) return std::nullopt;
    return asio::posix::stream_descriptor(executor, ends[i].host.release());
  };
  child.stdin_ = host_end(STDIN_FILENO);
  child.stdout_ = host_end(STDOUT_FILENO);
  child.stderr_ = host_end(STDERR_FILENO);
  return child;
}

std::optional<fs::path> find_on_path(const std::string& name, const std::string& path_list) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::string_view rest = path_list;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // An empty entry names the working folder, as in the shell.
    const fs::path candidate = fs::path(folder.empty() ? "." : std::string(folder)) / name;
    struct stat info{};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace zentra::platform
