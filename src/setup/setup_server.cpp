#include "setup/setup_server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "runtime/await_result.hpp"
#include "runtime/deadline.hpp"
#include "runtime/kept_operation.hpp"
#include "runtime/logger.hpp"
#include "runtime/rejection_log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/signals.hpp"
#include "runtime/strand.hpp"
#include "setup/connection_table.hpp"
#include "setup/request_reader.hpp"
#include "setup/setup_router.hpp"

namespace zentra::setup {
namespace {

using Socket = asio::ip::tcp::socket;
using AcceptEvent = std::variant<std::optional<Socket>, runtime::Stopped, runtime::Elapsed>;

constexpr std::string_view kLogComponent = "setup";

// An accepted connection, or nothing when the accept failed.
asio::awaitable<std::optional<Socket>> accept_one(asio::ip::tcp::acceptor& listener,
                                                  asio::any_io_executor connection_executor) {
  auto socket = co_await listener.async_accept(runtime::connection_strand(connection_executor),
                                               runtime::as_expected);
  if (!socket) co_return std::nullopt;
  co_return std::optional<Socket>(std::move(*socket));
}

using PendingAccept = runtime::KeptOperation<std::optional<Socket>>;

// The next accepted connection or the stop; and, while refusals wait to be
// summed up in the log, the time that summary is due. No timer runs
// otherwise (a test's virtual clock counts only the connections' reads). The
// accept is kept when the summary or the stop wins: a connection it took
// meanwhile is served by the next wait, not dropped unanswered.
asio::awaitable<AcceptEvent> next_event(PendingAccept& accepting, runtime::ShutdownWatch& shutdown,
                                        std::optional<runtime::TimePoint> summary_due) {
  if (summary_due) {
    co_return co_await runtime::select(accepting.branch(), runtime::stop_branch(shutdown),
                                       runtime::deadline_branch(*summary_due));
  }
  auto event = co_await runtime::select(accepting.branch(), runtime::stop_branch(shutdown));
  co_return std::visit([](auto& value) { return AcceptEvent(std::move(value)); }, event);
}

void close_quietly(Socket& stream) {
  error_code ignored;
  stream.shutdown(Socket::shutdown_both, ignored);
  stream.close(ignored);
}

// Writes the reply. Write errors are ignored: the peer has gone and nothing is
// left to do.
asio::awaitable<void> reply(Socket& stream, const SetupResponse& response) {
  const std::string head = response_head(response);
  (void)co_await asio::async_write(stream, asio::buffer(head), runtime::as_expected);
  (void)co_await asio::async_write(stream, asio::buffer(response.body), runtime::as_expected);
}

asio::awaitable<void> reply_and_close(Socket& stream, const SetupResponse& response) {
  co_await reply(stream, response);
  close_quietly(stream);
}

// Answers the request read from `stream` and closes it.
asio::awaitable<void> answer(Socket& stream, const base::SecretString& received,
                             SetupContext& context) {
  // The request may hold the PIN: a text made from it is wiped as well.
  std::string lossy;
  const bool valid = base::is_utf8(received.view());
  if (!valid) lossy = base::to_utf8_lossy(received.view());
  const SetupResponse response =
      co_await setup_handle_request(valid ? received.view() : std::string_view(lossy), context);
  base::secure_wipe(lossy.data(), lossy.size());
  co_await reply_and_close(stream, response);
}

// Answers another user's connection, its request unread. With a permit the
// reply is followed by the end of our side, and the connection is closed
// once the peer has ended its own (or the read limit or time ran out), so
// that the kernel has no unread request to answer with a reset. Without
// one (a flood of refused connections holds them all) it is closed at once.
asio::awaitable<void> refuse(Socket stream, SetupResponse refusal,
                             std::optional<runtime::Permit> lingering,
                             runtime::Duration read_timeout) {
  co_await reply(stream, refusal);
  if (lingering) {
    error_code ignored;
    stream.shutdown(Socket::shutdown_send, ignored);
    co_await discard_until_closed(stream, read_timeout);
  }
  close_quietly(stream);
}

// Ends a waiting connection whose place a newcomer took: closed on its own
// strand, its read ends and the task closes unanswered. Gone already when
// the task has ended.
std::function<void()> closer_of(const std::shared_ptr<Socket>& stream) {
  return [weak = std::weak_ptr<Socket>(stream), executor = stream->get_executor()] {
    asio::post(executor, [weak] {
      if (const auto stream = weak.lock()) close_quietly(*stream);
    });
  };
}

// The connection task: it holds its place until it ends.
asio::awaitable<void> serve_admitted(std::shared_ptr<Socket> stream,
                                     std::shared_ptr<SetupContext> context,
                                     runtime::Duration read_timeout, ConnectionPlace place) {
  const auto received = co_await read_setup_request(*stream, read_timeout);
  if (!received || !place.keep()) {
    close_quietly(*stream);
    co_return;
  }
  co_await answer(*stream, *received, *context);
}

}  // namespace

asio::awaitable<void> setup_accept_loop(asio::ip::tcp::acceptor& listener,
                                        std::shared_ptr<SetupContext> context,
                                        runtime::ShutdownWatch shutdown,
                                        asio::any_io_executor connection_executor,
                                        SetupServerLimits limits) {
  auto table = ConnectionTable::create(limits.max_connections);
  // Refused connections waiting for their peer's end, as many as may be
  // served: another user cannot hold more of the host's descriptors.
  const auto lingering = runtime::Semaphore::create(limits.max_connections);
  runtime::RejectionLog refusals(kLogComponent);
  std::optional<PendingAccept> accepting;
  for (;;) {
    if (!accepting) accepting.emplace(accept_one(listener, connection_executor));
    auto event = co_await next_event(*accepting, shutdown, refusals.summary_due());
    if (auto line = refusals.summary(runtime::now())) runtime::log_line(context->logger, *line);
    if (std::holds_alternative<runtime::Stopped>(event)) co_return;
    auto* accepted = std::get_if<std::optional<Socket>>(&event);
    if (!accepted) continue;
    accepting.reset();
    if (!*accepted) continue;
    // Before the table: another user's connection can never take a place.
    if (auto refusal = refuse_other_users(**accepted, limits.peer_owner)) {
      if (auto line = refusals.rejected(refusal->reason, runtime::now()))
        runtime::log_line(context->logger, *line);
      const auto executor = (*accepted)->get_executor();
      runtime::spawn(executor, refuse(std::move(**accepted), std::move(refusal->reply),
                                      lingering->try_acquire(), limits.read_timeout));
      continue;
    }
    auto stream = std::make_shared<Socket>(std::move(**accepted));
    auto admission = table->admit(closer_of(stream));
    if (!admission.place) {
      close_quietly(*stream);
      continue;
    }
    const auto executor = stream->get_executor();
    runtime::spawn(executor, serve_admitted(std::move(stream), context, limits.read_timeout,
                                            std::move(*admission.place)));
    if (admission.took_a_place &&
        co_await runtime::sleep_or_shutdown(shutdown, limits.eviction_pause))
      co_return;
  }
}

}  // namespace zentra::setup
