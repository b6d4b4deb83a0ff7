// The group guard: a small process in the process group of a child that
// leads its own group (the EasyTier core), which kills the whole group once
// the host's end of a pipe closes, that is when the host dies however it
// dies. The nearest Linux gets to a job object. `spawn` starts it for a
// `Command` that asks for it; it is the host's own executable started again
// with `kGroupGuardArgument`, which `main` hands to `run_group_guard_if_asked`
// before anything else, so that it holds nothing of the host: no memory, no
// secret, no descriptor but its pipe.
#pragma once

#include <filesystem>
#include <span>

namespace zentra::platform {

// The guard's command line: the program, then this one argument.
inline constexpr const char* kGroupGuardArgument = "--zentra-group-guard";
// The guard's name in process lists: its argument 0, and the name it gives
// itself once it runs (the kernel would show "exe").
inline constexpr const char* kGroupGuardName = "zentra-guard";

// The host's own executable as the kernel keeps it: still the file the host
// was started from once an update has replaced or removed it.
inline constexpr const char* kOwnExecutable = "/proc/self/exe";

// Runs the guard, and never returns, when `argv` is a guard's command line
// and the process was started as one: by its own program (the parent runs
// the same executable file, as the host that starts its own executable
// again does) and as a member of another process's group, not of its
// parent's. A guard started otherwise (by hand, from a shell) writes why to
// standard error and exits with 2; anything else returns. The first call in
// `main` of every program named with `set_group_guard_program`: nothing of
// the program may run before it (no logger, no state, no thread).
void run_group_guard_if_asked(int argc, char** argv);

// The same, for a guard program whose parents are other programs (the test
// binaries that start the tests' guard tool): the parent must run one of
// `parents`.
void run_group_guard_if_asked(int argc, char** argv,
                              std::span<const std::filesystem::path> parents);

// Whether this process's parent runs one of `programs`: the same file
// (device and inode), so that a program whose file was replaced or removed
// since it started is still itself (`kOwnExecutable` names this process's
// own). False when the parent cannot be looked at, or ended while it was.
bool parent_runs_one_of(std::span<const std::filesystem::path> programs);

// The program that `spawn` starts as a group guard: the host names its own
// executable (`kOwnExecutable`) at start, a test names its guard tool. Until
// one is named, a spawn that asks for a guard fails.
void set_group_guard_program(std::filesystem::path program);

// The program named last; empty when none has been.
std::filesystem::path group_guard_program();

}  // namespace zentra::platform
