#include "viewer/agent/agent_pipe.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "proto/codec.hpp"
#include "proto/frame.hpp"
#include "proto/varint.hpp"
#include "runtime/backoff.hpp"
#include "runtime/deadline.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/strand.hpp"

namespace zentra::viewer {
namespace {

constexpr const char* kLogPrefix = "agent pipe error: ";
constexpr std::uint32_t kRootUid = 0;

using AcceptResult = std::expected<platform::LocalStream, platform::LocalSocketError>;

// Reads frames from the agent and hands each to the hub, in order.
asio::awaitable<void> read_frames(platform::LocalStream& stream, AgentHub& hub) {
  base::Bytes chunk(kAgentReadBufferSize);
  proto::FrameBuffer frames;
  for (;;) {
    error_code ec;
    const std::size_t n = co_await stream.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return;
    frames.append(base::ByteView(chunk.data(), n));
    for (;;) {
      auto frame = proto::decode_frame(frames);
      // A bad frame leaves the stream unreadable past it: end the connection.
      if (!frame) co_return;
      if (!*frame) break;
      hub_from_agent(hub, std::move(**frame));
    }
  }
}

// Writes the queued items one after another until the queue ends.
asio::awaitable<void> write_items(platform::LocalStream& stream, AgentReceiver& rx) {
  for (;;) {
    auto item = co_await runtime::wait(rx.recv());
    if (!item) co_return;
    const base::Bytes bytes = encode_agent_outbound(*item);
    error_code ec;
    co_await asio::async_write(stream, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> wait_for_shutdown(runtime::ShutdownWatch& shutdown) {
  co_await runtime::wait(shutdown.changed());
}

// Which of a connection's three tasks ended it.
struct ReaderEnded {};
struct WriterEnded {};
struct ShutdownSeen {};

// The body of one connection; `on_end` runs once the hub has let go of it,
// so a newcomer admitted then attaches after this connection's detach (and
// its session-switching notice), never before.
asio::awaitable<void> serve_connection(platform::LocalStream stream, std::shared_ptr<AgentHub> hub,
                                       runtime::ShutdownWatch shutdown,
                                       std::function<void()> on_end) {
  auto [tx, rx] = runtime::make_queue<AgentOutbound>(kAgentQueueCapacity);
  const AgentConnectionId connection = hub_attach_agent(*hub, std::move(tx));
  // The three run on this connection's strand, never at the same time; the
  // first to finish cancels the other two and waits for them. Each end is
  // handled alike.
  (void)co_await runtime::race(runtime::named<ReaderEnded>(read_frames(stream, *hub)),
                               runtime::named<WriterEnded>(write_items(stream, rx)),
                               runtime::named<ShutdownSeen>(wait_for_shutdown(shutdown)));
  hub_detach_agent(*hub, connection);
  rx.close();
  error_code ignored;
  stream.close(ignored);
  if (on_end) on_end();
}

// Wraps an accept so that a select branch can hold its result.
asio::awaitable<std::optional<AcceptResult>> accept_branch(asio::awaitable<AcceptResult> accept) {
  co_return co_await std::move(accept);
}

// The error log and the back-off of the server: a run of the same error is
// logged once, and each failure in a row waits twice as long as the last.
class FailureRun {
 public:
  FailureRun(runtime::Logger logger, const AgentPipeOptions& options)
      : logger_(std::move(logger)), backoff_(options.initial_backoff, options.max_backoff) {}

  // Logs `text` unless it repeats the previous failure; returns the pause.
  runtime::Duration fail(const std::string& text) {
    if (text != last_text_) runtime::log_line(logger_, kLogPrefix + text);
    last_text_ = text;
    return backoff_.next();
  }
  void succeed() {
    last_text_.clear();
    backoff_.reset();
  }

 private:
  runtime::Logger logger_;
  runtime::Backoff backoff_;
  std::string last_text_;
};

// Waits, up to `grace`, until fewer than the most connections are served.
// True when shutdown came first.
asio::awaitable<bool> wait_for_slot(runtime::WatchReceiver<std::size_t>& live,
                                    runtime::ShutdownWatch& shutdown,
                                    std::chrono::milliseconds grace) {
  const auto deadline = runtime::now() + grace;
  while (live.borrow() >= kMaxAgentConnections && runtime::now() < deadline) {
    auto event = co_await runtime::select(runtime::stop_branch(shutdown), live.changed(),
                                          runtime::deadline_branch(deadline));
    if (std::holds_alternative<runtime::Stopped>(event)) co_return true;
  }
  co_return false;
}

// Why an accepted client may not be served, if it may not.
std::optional<std::string> refusal(platform::LocalStream& stream, const AgentPipeOptions& options,
                                   std::size_t live_connections) {
  auto peer = platform::peer_credentials(stream);
  if (!peer) return peer.error().message();
  const bool allowed =
      peer->uid == options.owner_uid || (options.allow_root && peer->uid == kRootUid);
  if (!allowed) return "refused a client running as uid " + std::to_string(peer->uid);
  if (live_connections >= kMaxAgentConnections) {
    return "refused a second agent while one is connected";
  }
  return std::nullopt;
}

}  // namespace

base::Bytes encode_agent_outbound(const AgentOutbound& item) {
  if (const auto* message = std::get_if<AgentOutbound::Message>(&item.item)) {
    return proto::encode_frame(message->envelope);
  }
  const auto& keys = std::get<AgentOutbound::ReleaseKeys>(item.item).keys;
  std::vector<proto::Envelope> envelopes;
  envelopes.reserve(keys.size());
  std::size_t total = 0;
  for (const auto& key : keys) {
    const std::size_t length = proto::encoded_len(envelopes.emplace_back(proto::Envelope{key}));
    total += proto::varint_len(length) + length;
  }
  base::Bytes bytes(total);
  std::uint8_t* out = bytes.data();
  for (const auto& envelope : envelopes) {
    out = proto::put_varint(out, proto::encoded_len(envelope));
    out = proto::encode_msg_to(envelope, out);
  }
  return bytes;
}

asio::awaitable<void> agent_pipe_connection(platform::LocalStream stream,
                                            std::shared_ptr<AgentHub> hub,
                                            runtime::ShutdownWatch shutdown) {
  co_await serve_connection(std::move(stream), std::move(hub), std::move(shutdown), nullptr);
}

asio::awaitable<void> agent_pipe_server(std::filesystem::path socket_path, runtime::Logger logger,
                                        std::shared_ptr<AgentHub> hub,
                                        runtime::ShutdownWatch shutdown, AgentPipeOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  FailureRun failures(logger, options);
  // Connections being served; each sends its own end.
  auto [live_tx, live] = runtime::make_watch<std::size_t>(0);
  auto live_sender = std::make_shared<runtime::WatchSender<std::size_t>>(std::move(live_tx));
  std::optional<platform::LocalListener> listener;
  for (;;) {
    if (!listener) {
      auto bound = platform::LocalListener::bind(executor, socket_path);
      if (!bound) {
        const auto pause = failures.fail(bound.error().message());
        if (co_await runtime::sleep_or_shutdown(shutdown, pause)) co_return;
        continue;
      }
      listener.emplace(std::move(*bound));
    }

    auto outcome = co_await runtime::select(
        runtime::stop_branch(shutdown),
        runtime::AwaitBranch<std::optional<AcceptResult>>(accept_branch(listener->accept())));
    if (std::holds_alternative<runtime::Stopped>(outcome)) co_return;
    auto accepted = std::move(*std::get<std::optional<AcceptResult>>(outcome));
    if (!accepted) {
      // Listen afresh after the pause rather than trust a socket that failed.
      listener.reset();
      const auto pause = failures.fail(accepted.error().message());
      if (co_await runtime::sleep_or_shutdown(shutdown, pause)) co_return;
      continue;
    }
    if (co_await wait_for_slot(live, shutdown, options.reconnect_grace)) co_return;
    if (auto refused = refusal(*accepted, options, live.borrow())) {
      // Logged before the client sees its end, so the line is there by then.
      const auto pause = failures.fail(*refused);
      error_code ignored;
      accepted->close(ignored);
      if (co_await runtime::sleep_or_shutdown(shutdown, pause)) co_return;
      continue;
    }
    failures.succeed();
    live_sender->send_modify([](std::size_t& count) { ++count; });
    runtime::spawn(runtime::connection_strand(executor),
                   serve_connection(std::move(*accepted), hub, shutdown, [live_sender] {
                     live_sender->send_modify([](std::size_t& count) { --count; });
                   }));
  }
}

}  // namespace zentra::viewer
