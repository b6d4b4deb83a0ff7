#include "cloud/et_process.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/socket_base.hpp>
#include <cstdint>

#include "cloud/et_lines.hpp"
#include "platform/process_group.hpp"
#include "runtime/runtime.hpp"

namespace zentra::cloud {
namespace {

constexpr int kPortTries = 16;
constexpr std::string_view kNoUsablePort = "no usable loopback port";

// One reader per output stream: lines go into the queue, waiting while it is
// full. It ends at the end of the stream, on a read error, or once the
// runner has released the queue.
asio::awaitable<void> et_output_reader(asio::posix::stream_descriptor pipe,
                                       runtime::QueueSender<std::string> lines) {
  std::array<std::uint8_t, kEtReadBufferSize> buffer{};
  EtLineSplitter splitter;
  for (;;) {
    auto [ec, got] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    for (auto& line : splitter.feed(base::ByteView(buffer.data(), got))) {
      if (!co_await lines.send(std::move(line))) co_return;
    }
    if (ec) break;
  }
  if (auto last = splitter.finish()) co_await lines.send(std::move(*last));
}

std::expected<std::uint16_t, platform::IoError> bind_os_chosen_port() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context);
  error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(platform::IoError::from_os(ec.value()));
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(platform::IoError::from_os(ec.value()));
  return bound.port();
}

}  // namespace

std::string et_exit_text(const EtExit& exit) {
  if (!exit) return "Err(" + exit.error().message() + ")";
  if (exit->code) return "Ok(" + std::to_string(static_cast<std::uint32_t>(*exit->code)) + ")";
  return "Ok(" + exit->to_string() + ")";
}

std::expected<std::uint16_t, platform::IoError> pick_loopback_port_with(
    const std::function<std::expected<std::uint16_t, platform::IoError>()>& bind_once) {
  for (int i = 0; i < kPortTries; ++i) {
    auto port = bind_once();
    if (!port) return port;
    if (std::ranges::find(kEtExcludedPorts, *port) == std::end(kEtExcludedPorts)) return port;
  }
  return std::unexpected(platform::IoError::other(std::string(kNoUsablePort)));
}

std::expected<std::uint16_t, platform::IoError> pick_loopback_port() {
  return pick_loopback_port_with(bind_os_chosen_port);
}

std::expected<EtProcess, platform::IoError> spawn_easytier(const asio::any_io_executor& executor,
                                                           const EtPaths& paths,
                                                           const EtConfig& config) {
  const auto text = write_et_config(config);
  if (auto written = write_et_config_file(paths.config, text); !written) {
    return std::unexpected(written.error());
  }
  const auto rpc_port = pick_loopback_port();
  if (!rpc_port) return std::unexpected(rpc_port.error());

  platform::Command command;
  command.program = paths.exe;
  command.args = et_command_args(paths.config, *rpc_port);
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  // Its own group, so that a stop reaches whatever it starts; and it dies
  // with the host, however the host ends.
  command.new_process_group = true;
  command.die_with_parent = true;
  command.kill_on_drop = true;
  auto child = platform::spawn(executor, command);
  if (!child) return std::unexpected(platform::IoError::other(child.error().message()));

  auto [sender, lines] = runtime::make_queue<std::string>(kEtLineQueueSize);
  auto stdout_pipe = child->take_stdout();
  auto stderr_pipe = child->take_stderr();
  if (stdout_pipe) runtime::spawn(executor, et_output_reader(std::move(*stdout_pipe), sender));
  if (stderr_pipe)
    runtime::spawn(executor, et_output_reader(std::move(*stderr_pipe), std::move(sender)));
  return EtProcess{std::move(lines), std::move(*child), *rpc_port};
}

asio::awaitable<void> et_process_kill(EtProcess& child) {
  (void)platform::kill_process_group(child.process);
  co_await child.process.kill_and_wait();
}

}  // namespace zentra::cloud
