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
// and the process was started as one (a member of another process's group,
// not of its parent's); returns otherwise. The first call in `main` of every
// program named with `set_group_guard_program`: nothing of the program may
// run before it (no logger, no state, no thread).
void run_group_guard_if_asked(int argc, char** argv);

// The program that `spawn` starts as a group guard: the host names its own
// executable (`kOwnExecutable`) at start, a test names its guard tool. Until
// one is named, a spawn that asks for a guard fails.
void set_group_guard_program(std::filesystem::path program);

// The program named last; empty when none has been.
std::filesystem::path group_guard_program();

}  // namespace zentra::platform
