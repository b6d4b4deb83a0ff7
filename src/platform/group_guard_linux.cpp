#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/group_guard.hpp"

namespace zentra::platform {
namespace {

constexpr int kMisplacedExit = 2;
constexpr std::string_view kMisplacedText =
    "the group guard runs only in a process group the host made for it\n";
constexpr std::string_view kForeignParentText =
    "the group guard runs only when started by its own program\n";

std::mutex program_mutex;
std::filesystem::path program;

// Started by `spawn`, the guard is in the group it guards, which is neither
// its own nor its parent's; started by hand it would kill a group of
// someone's shell.
bool placed_as_a_guard() {
  const pid_t group = ::getpgrp();
  return group != ::getpid() && group != ::getpgid(::getppid());
}

[[noreturn]] void refuse(std::string_view why) {
  ssize_t ignored = ::write(STDERR_FILENO, why.data(), why.size());
  (void)ignored;
  ::_exit(kMisplacedExit);
}

}  // namespace

bool parent_runs_one_of(std::span<const std::filesystem::path> programs) {
  const pid_t parent = ::getppid();
  const std::string parent_program = "/proc/" + std::to_string(parent) + "/exe";
  struct stat running{};
  if (::stat(parent_program.c_str(), &running) != 0) return false;
  // Had the parent ended meanwhile, its number could have gone to another
  // process; still the parent now, it is the one that was looked at.
  if (::getppid() != parent) return false;
  for (const std::filesystem::path& candidate : programs) {
    struct stat file{};
    if (::stat(candidate.c_str(), &file) == 0 && file.st_dev == running.st_dev &&
        file.st_ino == running.st_ino) {
      return true;
    }
  }
  return false;
}

void run_group_guard_if_asked(int argc, char** argv,
                              std::span<const std::filesystem::path> parents) {
  if (argc != 2 || std::strcmp(argv[1], kGroupGuardArgument) != 0) return;
  // A shell's job can put a process in a group that is neither its own nor
  // its parent's too (a pipeline's middle member, or one orphaned at once):
  // only the program that makes guards starts one.
  if (!parent_runs_one_of(parents)) refuse(kForeignParentText);
  if (!placed_as_a_guard()) refuse(kMisplacedText);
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

void run_group_guard_if_asked(int argc, char** argv) {
  const std::filesystem::path own[] = {kOwnExecutable};
  run_group_guard_if_asked(argc, argv, own);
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
