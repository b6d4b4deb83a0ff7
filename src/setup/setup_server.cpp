#include "setup/setup_server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "runtime/await_result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/strand.hpp"
#include "setup/request_reader.hpp"
#include "setup/setup_router.hpp"

namespace zentra::setup {
namespace {

using Socket = asio::ip::tcp::socket;

// An accepted connection, or nothing when the accept failed.
asio::awaitable<std::optional<Socket>> accept_one(asio::ip::tcp::acceptor& listener,
                                                  asio::any_io_executor connection_executor) {
  auto socket = co_await listener.async_accept(runtime::connection_strand(connection_executor),
                                               runtime::as_expected);
  if (!socket) co_return std::nullopt;
  co_return std::optional<Socket>(std::move(*socket));
}

// The connection task: the permit is given back when the task ends.
asio::awaitable<void> serve_admitted(Socket stream, std::shared_ptr<SetupContext> context,
                                     runtime::Duration read_timeout, runtime::Permit permit) {
  co_await setup_serve_connection(std::move(stream), std::move(context), read_timeout);
  permit.release();
}

void close_quietly(Socket& stream) {
  error_code ignored;
  stream.shutdown(Socket::shutdown_both, ignored);
  stream.close(ignored);
}

}  // namespace

asio::awaitable<void> setup_accept_loop(asio::ip::tcp::acceptor& listener,
                                        std::shared_ptr<SetupContext> context,
                                        runtime::ShutdownWatch shutdown,
                                        asio::any_io_executor connection_executor,
                                        SetupServerLimits limits) {
  auto slots = runtime::Semaphore::create(limits.max_connections);
  for (;;) {
    auto event = co_await runtime::select(
        runtime::AwaitBranch<std::optional<Socket>>(accept_one(listener, connection_executor)),
        runtime::stop_branch(shutdown));
    if (std::holds_alternative<runtime::Stopped>(event)) co_return;
    auto& accepted = std::get<std::optional<Socket>>(event);
    if (!accepted) continue;
    auto permit = slots->try_acquire();
    if (!permit) {
      close_quietly(*accepted);
      continue;
    }
    const auto executor = accepted->get_executor();
    runtime::spawn(executor, serve_admitted(std::move(*accepted), context, limits.read_timeout,
                                            std::move(*permit)));
  }
}

asio::awaitable<void> setup_serve_connection(Socket stream, std::shared_ptr<SetupContext> context,
                                             runtime::Duration read_timeout) {
  const auto received = co_await read_setup_request(stream, read_timeout);
  if (!received) {
    close_quietly(stream);
    co_return;
  }
  // The request may hold the PIN: a text made from it is wiped as well.
  std::string lossy;
  const bool valid = base::is_utf8(received->view());
  if (!valid) lossy = base::to_utf8_lossy(received->view());
  const SetupResponse response =
      co_await setup_handle_request(valid ? received->view() : std::string_view(lossy), *context);
  base::secure_wipe(lossy.data(), lossy.size());

  const std::string head = response_head(response);
  // Write errors are ignored: the peer has gone and nothing is left to do.
  (void)co_await asio::async_write(stream, asio::buffer(head), runtime::as_expected);
  (void)co_await asio::async_write(stream, asio::buffer(response.body), runtime::as_expected);
  close_quietly(stream);
}

}  // namespace zentra::setup
