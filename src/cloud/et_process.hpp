// One running EasyTier child for the EasyTier runner: `spawn_easytier`
// writes the configuration, picks the RPC port and starts easytier-core
// with both output streams piped into one bounded queue of text lines. The
// child leads its own process group, gets SIGKILL when the host dies, and is
// killed when its EtProcess is released.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "cloud/et_config.hpp"
#include "platform/io_error.hpp"
#include "platform/process.hpp"
#include "runtime/asio.hpp"
#include "runtime/queue.hpp"

namespace zentra::cloud {

// Room in the line queue; a full queue holds the readers back, and with them
// the child's pipes.
inline constexpr std::size_t kEtLineQueueSize = 64;
// Each reader's read buffer.
inline constexpr std::size_t kEtReadBufferSize = 8192;
// Ports the RPC portal must never get.
inline constexpr std::uint16_t kEtExcludedPorts[] = {15888, 15999};

struct EtProcess {
  // Fed by the stdout and stderr readers; closed once both have ended.
  runtime::QueueReceiver<std::string> lines;
  platform::Child process;
  std::uint16_t rpc_port = 0;
};

// How the child ended, or why its end could not be learned.
using EtExit = std::expected<platform::ExitStatus, platform::ProcessError>;

// "Ok(" the exit code as an unsigned 32-bit number ")"; a death by signal is
// "Ok(killed by signal N (NAME))"; a failed wait is "Err(" its description ")".
std::string et_exit_text(const EtExit& exit);

// Writes the configuration and starts the child; the error of the first
// step that failed (the configuration file stays after a failed start).
std::expected<EtProcess, platform::IoError> spawn_easytier(const asio::any_io_executor& executor,
                                                           const EtPaths& paths,
                                                           const EtConfig& config);

// The child's end, as a select branch.
inline platform::ChildExit et_process_wait(EtProcess& child) {
  return child.process.exited();
}

// Kills the child and its process group and waits for its end; failures are
// ignored.
asio::awaitable<void> et_process_kill(EtProcess& child);

// A free TCP port on 127.0.0.1 other than the excluded ones, not reserved.
std::expected<std::uint16_t, platform::IoError> pick_loopback_port();

// The same rule over a given way of getting an OS-chosen port (tests use it
// to play an operating system that keeps handing out excluded ports).
std::expected<std::uint16_t, platform::IoError> pick_loopback_port_with(
    const std::function<std::expected<std::uint16_t, platform::IoError>()>& bind_once);

}  // namespace zentra::cloud
