// Child processes: every program the host starts (the capture agent, the
// EasyTier core, the updated build, the browser opener) goes through `spawn`.
// A child is started from an argument vector, never through a shell; every
// descriptor above 2 is closed in it; its end is awaited through a pidfd on
// the io_context. The `Child` handle owns the process: by default it is
// killed (SIGKILL) and reaped when the handle is dropped, and a child that
// leads its own process group takes everything it started in that group
// with it.
#pragma once

#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/select.hpp"

namespace zentra::platform {

// What one of the child's standard streams is connected to.
enum class Stdio {
  null,     // the null device
  inherit,  // the host's own stream
  pipe,     // a pipe whose other end the `Child` hands out
};

// The child's environment: the host's, with `set` entries added or replaced
// and `remove` names taken out; or, with `clear`, only the `set` entries.
struct Environment {
  bool clear = false;
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> remove;
};

class ExitProbe;

struct Command {
  // The program as a path; it is not searched on PATH (see `find_on_path`).
  std::filesystem::path program;
  // The arguments after the program name; argument 0 is `program`.
  std::vector<std::string> args;
  Environment env;
  // The working folder; the host's when absent.
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::null;
  Stdio stderr_mode = Stdio::null;
  // The child leads a new process group (a signal to the host's group then
  // misses it).
  bool new_process_group = false;
  // The kernel sends SIGKILL to the child when the host ends, however it
  // ends. Note: Linux ties this to the thread that spawned the child, which
  // is fine here because the runtime's threads live as long as the process.
  // With `new_process_group` and `kill_on_drop` too, a guard process joins
  // the child's group (see group_guard.hpp) and kills the whole group once
  // the host has died, so that what the child started goes as well (a
  // process that leaves the group, by setsid say, is out of reach); and
  // while the guard lives, dropping the handle reaches the group even after
  // the child has been reaped.
  bool die_with_parent = false;
  // Dropping the `Child` handle kills and reaps a child that still runs,
  // with its process group when it leads one. Off for a child that must
  // outlive the handle (the updated build).
  bool kill_on_drop = true;
  // For tests only: how the child's end (and its group guard's) is looked
  // at; the operating system's answers when null.
  std::shared_ptr<ExitProbe> exit_probe;
};

// Why a child could not be started, waited for or signalled: the operating
// system's description with its error number, like `IoError`.
class ProcessError {
 public:
  static ProcessError from_os(int code);
  // A failure that is not the operating system's (its code is 0).
  static ProcessError other(std::string text);
  int os_code() const { return os_code_; }
  const std::string& message() const { return text_; }

 private:
  ProcessError(int code, std::string text) : os_code_(code), text_(std::move(text)) {}
  int os_code_;
  std::string text_;
};

// How a child ended.
struct ExitStatus {
  // The exit code when it exited; empty when a signal ended it.
  std::optional<int> code;
  // The signal that ended it; 0 when it exited.
  int signal = 0;

  bool success() const { return code == 0; }
  // "exit code 3", or for a death by signal "killed by signal 9 (SIGKILL)"
  // (the name is left out for a number the C library does not know).
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

// How a child's end is looked at. The base class gives the operating
// system's answers and is what every child uses unless a test hands
// `Command::exit_probe` a subclass, to bring about moments the kernel shows
// only rarely: a pidfd that has fired while waitid cannot reap the child
// yet, or a wake-up of the exit wait that is not the pidfd's. Its members
// may be called on any of the io_context's threads.
class ExitProbe {
 public:
  virtual ~ExitProbe() = default;
  // The status of `pid` if it has ended, without waiting
  // (waitid WEXITED | WNOHANG); `flags` may add WNOWAIT to leave it unreaped.
  virtual std::expected<std::optional<ExitStatus>, ProcessError> exit_of(pid_t pid, int flags);
  // Whether the pidfd `pidfd` is readable now (a zero-time poll).
  virtual bool readable(int pidfd);
  // How soon the end is looked for again while the pidfd is readable and
  // the child cannot be reaped yet.
  virtual std::chrono::steady_clock::duration retry_delay();
};

class Child;

// A select branch that becomes ready when the child has ended; its output is
// the exit status or the failure of the wait. The child must outlive the
// branch, and only one task may wait on a child at a time.
class ChildExit {
 public:
  using Output = std::expected<ExitStatus, ProcessError>;
  explicit ChildExit(Child* child) : child_(child) {}
  std::optional<Output> poll();
  void arm(const runtime::WakerPtr& waker);

 private:
  Child* child_;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // With `kill_on_drop`: SIGKILL and reap when the child still runs; a
  // group guard is killed with the group and reaped on the io_context.
  ~Child();

  pid_t pid() const { return pid_; }

  // The end of the child's exit, awaited on the io_context.
  ChildExit exited() { return ChildExit(this); }
  asio::awaitable<std::expected<ExitStatus, ProcessError>> wait();
  // The exit status if the child has ended, without waiting. The child is
  // reaped: its pid, and the number of a group it led, are free for reuse.
  std::expected<std::optional<ExitStatus>, ProcessError> try_wait();
  // The same, but an ended child stays unreaped (a zombie), so that its pid
  // and its group's number stay taken: for a caller that must still signal
  // the group. A later `try_wait` or `wait` reaps it.
  std::expected<std::optional<ExitStatus>, ProcessError> peek_exit();
  // Whether this handle has reaped the child.
  bool reaped() const { return status_.has_value(); }

  // SIGKILL; a child that has already been reaped is left alone.
  std::expected<void, ProcessError> kill();
  // Kills and waits until the child has ended (the status is dropped).
  asio::awaitable<void> kill_and_wait();

  // The host's ends of the pipes chosen with `Stdio::pipe`, each given out
  // once; empty for other choices or when already taken.
  std::optional<asio::posix::stream_descriptor> take_stdin();
  std::optional<asio::posix::stream_descriptor> take_stdout();
  std::optional<asio::posix::stream_descriptor> take_stderr();

 private:
  friend class ChildExit;
  friend std::expected<Child, ProcessError> spawn(const asio::any_io_executor& executor,
                                                  const Command& command);
  Child(pid_t pid, asio::posix::stream_descriptor pidfd, std::shared_ptr<ExitProbe> probe,
        bool kill_on_drop, bool leads_group);
  void release();
  void end_group_guard();
  void wait_for_exit();

  // At most one wait for the child's end (on the pidfd, or the short timer
  // of `exit_retry_`) is pending however often a select loop re-arms the
  // exit branch; it wakes the waker of the latest arming.
  struct ExitWait {
    std::mutex mutex;
    std::weak_ptr<runtime::Waker> waker;
    bool pending = false;
  };

  pid_t pid_ = -1;
  // Readable once the child has ended.
  std::optional<asio::posix::stream_descriptor> pidfd_;
  std::shared_ptr<ExitWait> exit_wait_ = std::make_shared<ExitWait>();
  std::optional<asio::steady_timer> exit_retry_;
  // Never null: the operating system's unless a test gave its own.
  std::shared_ptr<ExitProbe> exit_probe_;
  std::optional<ExitStatus> status_;
  bool kill_on_drop_ = true;
  bool leads_group_ = false;
  // The group guard (see `Command::die_with_parent`), its pidfd, and the
  // write end of its pipe, whose end tells the guard to kill the group.
  pid_t guard_pid_ = -1;
  std::optional<asio::posix::stream_descriptor> guard_pidfd_;
  int guard_pipe_ = -1;
  std::optional<asio::posix::stream_descriptor> stdin_;
  std::optional<asio::posix::stream_descriptor> stdout_;
  std::optional<asio::posix::stream_descriptor> stderr_;
};

// Starts `command`. The error is the failure of the start itself, the
// program's exec included (a missing program gives "No such file or
// directory (os error 2)").
std::expected<Child, ProcessError> spawn(const asio::any_io_executor& executor,
                                         const Command& command);

// The first executable regular file named `name` in the folders of
// `path_list` (a PATH value); empty when none is.
std::optional<std::filesystem::path> find_on_path(const std::string& name,
                                                  const std::string& path_list);

}  // namespace zentra::platform
