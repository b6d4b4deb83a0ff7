#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/group_guard.hpp"

namespace zentra::platform {
namespace {

constexpr int kMisplacedExit = 2;
constexpr std::string_view kMisplacedText =
    "the group guard runs only in a process group the host made for it\n";

std::mutex program_mutex;
std::filesystem::path program;

// Started by `spawn`, the guard is in the group it guards, which is neither
// its own nor its parent's; started by hand it would kill a group of
// someone's shell.
bool placed_as_a_guard() {
  const pid_t group = ::getpgrp();
  return group != ::getpid() && group != ::getpgid(::getppid());
}

}  // namespace

void run_group_guard_if_asked(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], kGroupGuardArgument) != 0) return;
  if (!placed_as_a_guard()) {
    ssize_t ignored = ::write(STDERR_FILENO, kMisplacedText.data(), kMisplacedText.size());
    (void)ignored;
    ::_exit(kMisplacedExit);
  }
  ::prctl(PR_SET_NAME, kGroupGuardName);
  // Standard input is the pipe whose write end only the host holds: it ends
  // when the host closes it or dies.
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::kill(0, SIGKILL);
  ::_exit(0);
}

void set_group_guard_program(std::filesystem::path named) {
  std::lock_guard lock(program_mutex);
  program = std::move(named);
}

std::filesystem::path group_guard_program() {
  std::lock_guard lock(program_mutex);
  return program;
}

}  // namespace zentra::platform
