// The setup server's test rig: a SetupContext over an in-memory host state,
// and the server running on a
// loopback listener with two worker threads, as the host runs it. Requests go
// over a raw socket, in as many segments as a test wants.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.hpp"
#include "network/network_status.hpp"
#include "runtime/asio.hpp"
#include "runtime/logger.hpp"
#include "runtime/signals.hpp"
#include "setup/setup_context.hpp"
#include "setup/setup_response.hpp"
#include "setup/setup_server.hpp"
#include "state/registration_watch.hpp"
#include "support/memory_host_state.hpp"
#include "support/temp_dir.hpp"

namespace zentra::setup {
inline void PrintTo(const SetupResponse& response, std::ostream* out) {
  *out << response.status << " | " << response.content_type << " | " << response.body;
}
}  // namespace zentra::setup

namespace zentra::setup::testing {

using namespace std::chrono_literals;
using zentra::testing::TempDir;

// Settings whose services are nowhere: nothing listens on port 1.
inline base::Settings unreachable_settings() {
  return base::Settings{.account_api_base_url = "http://127.0.0.1:1",
                        .sign_in_base_url = "http://127.0.0.1:1",
                        .sign_in_client_id = "orvix-core-setup-wizard",
                        .release_base_url = "http://127.0.0.1:1",
                        .web_client_url = "http://127.0.0.1:1"};
}

struct ContextParts {
  // Made first and stopped last: the context names it.
  std::unique_ptr<runtime::BlockingLane> blocking_lane;
  std::unique_ptr<zentra::testing::MemoryHostState> host_state;
  std::shared_ptr<SetupContext> context;
  runtime::WatchSender<network::NetworkStatus> network;
  state::RegistrationWatch registration;
};

inline ContextParts make_context(const std::filesystem::path& folder, std::uint16_t port,
                                 base::Settings settings = unreachable_settings(),
                                 runtime::Logger logger = {}) {
  auto [network_tx, network_rx] = runtime::make_watch(network::idle_network_status());
  auto [registration_tx, registration_rx] = runtime::make_watch<std::uint64_t>(0);
  auto blocking_lane = std::make_unique<runtime::BlockingLane>();
  auto host_state = std::make_unique<zentra::testing::MemoryHostState>();
  auto context = std::make_shared<SetupContext>(
      folder / "zentra-host.exe", host_state->handle(), std::move(network_rx),
      std::move(registration_tx), port, std::move(settings), *blocking_lane, std::move(logger));
  return {std::move(blocking_lane), std::move(host_state), std::move(context),
          std::move(network_tx), std::move(registration_rx)};
}

// The server on 127.0.0.1 with an OS-chosen port, served by two threads.
// Names a server that listens but accepts nothing until `start_accepting`:
// connections queue in the kernel meanwhile, as they do in front of a busy
// accept loop.
struct NotYetAccepting {};

class RunningServer {
 public:
  explicit RunningServer(const std::filesystem::path& folder, SetupServerLimits limits = {},
                         base::Settings settings = unreachable_settings(),
                         runtime::Logger logger = {})
      : RunningServer(NotYetAccepting{}, folder, std::move(limits), std::move(settings),
                      std::move(logger)) {
    start_accepting();
  }
  RunningServer(NotYetAccepting, const std::filesystem::path& folder, SetupServerLimits limits = {},
                base::Settings settings = unreachable_settings(), runtime::Logger logger = {})
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()),
        parts_(make_context(folder, port_, std::move(settings), std::move(logger))),
        limits_(std::move(limits)) {}
  ~RunningServer() {
    stop();
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }

  void start_accepting() {
    auto [shutdown_tx, shutdown_rx] = runtime::make_watch(false);
    shutdown_.emplace(std::move(shutdown_tx));
    asio::co_spawn(io_,
                   setup_accept_loop(acceptor_, parts_.context, std::move(shutdown_rx),
                                     io_.get_executor(), limits_),
                   [this](std::exception_ptr failure) {
                     loop_failed_ = failure != nullptr;
                     loop_ended_ = true;
                   });
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  // Sends true on the shutdown watch and waits for the loop to end.
  void stop() {
    if (!shutdown_) return;
    shutdown_->send(true);
    shutdown_.reset();
    for (int i = 0; i < 500 && !loop_ended_; ++i)
      std::this_thread::sleep_for(10ms);
  }

  std::uint16_t port() const { return port_; }
  SetupContext& context() { return *parts_.context; }
  runtime::WatchSender<network::NetworkStatus>& network() { return parts_.network; }
  state::RegistrationWatch& registration() { return parts_.registration; }
  bool loop_ended() const { return loop_ended_; }
  bool loop_failed() const { return loop_failed_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  ContextParts parts_;
  SetupServerLimits limits_;
  std::optional<runtime::ShutdownSender> shutdown_;
  std::vector<std::thread> threads_;
  std::atomic<bool> loop_ended_ = false;
  std::atomic<bool> loop_failed_ = false;
};

struct Exchange {
  std::string reply;    // everything the server sent before closing
  bool closed = false;  // the server closed the connection
  error_code end;       // how the reading ended: eof, or a reset
};

// Reads until the server closes the connection (or the read is cancelled,
// which is not a close).
inline asio::awaitable<void> read_all(asio::ip::tcp::socket& socket, Exchange& result) {
  char buffer[4096];
  for (;;) {
    auto [error, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    result.reply.append(buffer, n);
    if (error) {
      result.end = error;
      result.closed = error != asio::error::operation_aborted;
      co_return;
    }
  }
}

inline asio::awaitable<void> run_exchange(std::uint16_t port,
                                          const std::vector<std::string>& segments,
                                          std::chrono::milliseconds pause, bool half_close,
                                          Exchange& result) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  auto [connect_error] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                       asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return;
  socket.set_option(asio::ip::tcp::no_delay(true));
  asio::steady_timer timer(executor);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_await asio::async_write(socket, asio::buffer(segments[i]),
                               asio::as_tuple(asio::use_awaitable));
  }
  error_code ignored;
  if (half_close) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_await read_all(socket, result);
}

// Connects, sends `segments` with `pause` between them (each its own TCP
// segment), optionally half-closes, and reads until the server closes or
// `limit` passes.
inline Exchange exchange(std::uint16_t port, const std::vector<std::string>& segments,
                         std::chrono::milliseconds pause = 50ms, bool half_close = false,
                         std::chrono::milliseconds limit = 5000ms) {
  asio::io_context io;
  Exchange result;
  asio::co_spawn(io, run_exchange(port, segments, pause, half_close, result), asio::detached);
  io.run_for(limit);
  return result;
}

// What an already connected socket (of `io`) receives until it is closed or
// `limit` passes. The read is over when it returns: a read left pending would
// write into this call's result after it has gone, the next time `io` runs.
inline Exchange read_until_closed(asio::io_context& io, asio::ip::tcp::socket& socket,
                                  std::chrono::milliseconds limit = 5000ms) {
  Exchange result;
  bool done = false;
  asio::co_spawn(io, read_all(socket, result), [&done](std::exception_ptr) { done = true; });
  io.restart();
  io.run_for(limit);
  if (!done) {
    error_code ignored;
    socket.cancel(ignored);
    io.restart();
    while (!done && io.run_one() > 0) {
    }
  }
  return result;
}

inline Exchange send_request(std::uint16_t port, const std::string& request) {
  return exchange(port, {request});
}

// The exact bytes of a reply.
inline std::string reply_bytes(std::string_view status, std::string_view content_type,
                               std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The body of a reply (after the empty line).
inline std::string body_of(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

}  // namespace zentra::setup::testing
