#include <fcntl.h>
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
// The exit code of a group guard that could not join the group.
constexpr int kGuardFailedExit = 1;
constexpr const char* kGuardName = "zentra-guard";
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

// Between fork and exec only async-signal-safe calls are allowed: everything
// is prepared by the parent, and a failure is reported as errno through the
// error pipe.
[[noreturn]] void child_after_fork(const Command& command, pid_t parent, char* const* argv,
                                   char* const* envp, const char* cwd,
                                   const std::array<int, kStdStreams>& streams, int error_pipe) {
  auto fail = [&](int error) {
    ssize_t ignored = ::write(error_pipe, &error, sizeof error);
    (void)ignored;
    ::_exit(kExecFailedExit);
  };
  reset_signals_after_fork();
  if (command.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
  if (command.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The host may have died before the signal was armed.
    if (::getppid() != parent) ::_exit(kParentGoneExit);
  }
  for (int target = 0; target < kStdStreams; ++target) {
    if (streams[target] >= 0 && ::dup2(streams[target], target) < 0) fail(errno);
  }
  if (cwd != nullptr && ::chdir(cwd) != 0) fail(errno);
  // Whatever the host holds above the standard streams closes at exec; the
  // error pipe stays open until then.
  close_from(kStdStreams, kCloseRangeCloexec, error_pipe);
  ::execve(argv[0], argv, envp);
  fail(errno);
  ::_exit(kExecFailedExit);
}

// The group guard: a forked copy of the host that joins `group` and holds
// nothing open but the read end of a pipe whose write end only the host
// has. Once that pipe ends (the host closed it, or died however it died) it
// kills the whole group, itself included. Being a member, it keeps the
// group's number from being reused while it waits. Async-signal-safe.
[[noreturn]] void guard_after_fork(pid_t group, int watch_fd) {
  reset_signals_after_fork();
  // Named apart from the host in process lists.
  ::prctl(PR_SET_NAME, kGuardName);
  if (::setpgid(0, group) != 0 || ::dup2(watch_fd, STDIN_FILENO) < 0) ::_exit(kGuardFailedExit);
  close_from(STDIN_FILENO + 1, 0, -1);
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::kill(0, SIGKILL);
  ::_exit(0);
}

struct GroupGuard {
  pid_t pid = -1;
  UniqueFd pipe;  // the write end
};

std::expected<GroupGuard, ProcessError> start_group_guard(pid_t group) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(ProcessError::from_os(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(ProcessError::from_os(errno));
  if (pid == 0) guard_after_fork(group, read_end.get());
  return GroupGuard{pid, std::move(write_end)};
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

// The status of `pid` if it has ended, without waiting; `flags` may add
// WNOWAIT to leave it unreaped.
std::expected<std::optional<ExitStatus>, ProcessError> exit_of(pid_t pid, int flags) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | flags) != 0) {
    return std::unexpected(ProcessError::from_os(errno));
  }
  if (info.si_pid == 0) return std::nullopt;
  return status_from(info);
}

}  // namespace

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

Child::Child(pid_t pid, asio::posix::stream_descriptor pidfd, bool kill_on_drop, bool leads_group)
    : pid_(pid), pidfd_(std::move(pidfd)), kill_on_drop_(kill_on_drop), leads_group_(leads_group) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      exit_wait_(std::move(other.exit_wait_)),
      status_(other.status_),
      kill_on_drop_(other.kill_on_drop_),
      leads_group_(other.leads_group_),
      guard_pid_(std::exchange(other.guard_pid_, -1)),
      guard_pipe_(std::exchange(other.guard_pipe_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  other.pidfd_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    other.pidfd_.reset();
    exit_wait_ = std::move(other.exit_wait_);
    status_ = other.status_;
    kill_on_drop_ = other.kill_on_drop_;
    leads_group_ = other.leads_group_;
    guard_pid_ = std::exchange(other.guard_pid_, -1);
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
  // The guard kills what is left of the group, itself included, as soon as
  // its pipe ends.
  if (guard_pipe_ >= 0) ::close(std::exchange(guard_pipe_, -1));
  if (guard_pid_ > 0) reap_blocking(std::exchange(guard_pid_, -1));
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return status_;
  auto ended = exit_of(pid_, 0);
  if (ended && *ended) status_ = *ended;
  return ended;
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::peek_exit() {
  if (status_) return status_;
  return exit_of(pid_, WNOWAIT);
}

std::optional<ChildExit::Output> ChildExit::poll() {
  auto status = child_->try_wait();
  if (!status) return std::unexpected(status.error());
  if (*status) return **status;
  return std::nullopt;
}

void ChildExit::arm(const runtime::WakerPtr& waker) {
  auto& wait = child_->exit_wait_;
  {
    std::lock_guard lock(wait->mutex);
    wait->waker = waker;
    if (wait->pending) return;
    wait->pending = true;
  }
  child_->pidfd_->async_wait(asio::posix::descriptor_base::wait_read, [wait](error_code) {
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
  std::array<int, 2> error_fds{};
  if (::pipe2(error_fds.data(), O_CLOEXEC) != 0)
    return std::unexpected(ProcessError::from_os(errno));
  UniqueFd error_read(error_fds[0]);
  UniqueFd error_write(error_fds[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(ProcessError::from_os(errno));
  if (pid == 0) {
    child_after_fork(command, parent, argv.data(), envp.data(), command.cwd ? cwd.c_str() : nullptr,
                     child_fds, error_write.get());
  }
  error_write.reset();
  for (auto& end : ends)
    end.child.reset();

  int child_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(error_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    reap_blocking(pid);
    return std::unexpected(ProcessError::from_os(child_error));
  }

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    reap_blocking(pid);
    return std::unexpected(ProcessError::from_os(error));
  }
  Child child(pid, asio::posix::stream_descriptor(executor, pidfd), command.kill_on_drop,
              command.new_process_group);
  if (command.new_process_group && command.die_with_parent && command.kill_on_drop) {
    // Started once the child leads its group (it has exec'd); dropping
    // `child` on a failure kills the child and its group.
    auto guard = start_group_guard(pid);
    if (!guard) return std::unexpected(guard.error());
    child.guard_pid_ = guard->pid;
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
