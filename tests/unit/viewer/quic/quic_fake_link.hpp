// Scripted stand-ins for a viewer's QUIC connection and control stream, so the
// session and relay can be driven message by message without a network: the
// test plays the viewer by pushing what it "sends" and reading what the host
// wrote. Writes can be held at a gate to imitate a large frame in flight.
// The script outlives the stream and connection objects the host drops.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/codec.hpp"
#include "proto/frame.hpp"
#include "runtime/queue.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "transport/transport_error.hpp"
#include "viewer/quic/quic_link.hpp"

namespace zentra::viewer::testing {

using RecvResult = std::expected<std::optional<proto::Envelope>, LinkError>;

class ScriptedViewer : public std::enable_shared_from_this<ScriptedViewer> {
 public:
  static std::shared_ptr<ScriptedViewer> create() {
    return std::shared_ptr<ScriptedViewer>(new ScriptedViewer());
  }

  // What the viewer sends on its control stream: an envelope, a clean end, or
  // a read error.
  void sends(proto::Envelope envelope) { push(RecvResult(std::move(envelope))); }
  void finishes() { push(RecvResult(std::nullopt)); }
  void read_fails(std::string text) { push(std::unexpected(LinkError(std::move(text)))); }

  // The viewer opens its control stream (`accept_control_stream` completes),
  // or the connection fails before it does.
  void opens_stream() { stream_tx_.send(StreamEvent::opened); }
  void connection_fails() { stream_tx_.send(StreamEvent::failed); }

  // Host writes wait while the gate is closed.
  void close_write_gate() { gate_tx_.send(false); }
  void open_write_gate() { gate_tx_.send(true); }
  void fail_writes() { fail_writes_ = true; }

  const std::vector<proto::Envelope>& written() const { return written_; }
  std::size_t write_attempts() const { return write_attempts_; }
  bool finished() const { return finished_; }
  std::chrono::steady_clock::duration finish_timeout() const { return finish_timeout_; }
  bool closed() const { return closed_; }

  std::unique_ptr<QuicControlStream> stream();
  std::unique_ptr<QuicViewerConnection> connection();

  // An envelope longer than the stream's frame limit fails the read, as
  // the transport's framing does.
  asio::awaitable<RecvResult> recv_message() {
    auto item = co_await runtime::wait(inbox_rx_.recv());
    RecvResult& received = *item;  // the script holds the sender: never closed
    if (received && *received) {
      const std::uint64_t body = proto::encoded_len(**received);
      if (body > max_body_) {
        co_return std::unexpected(
            LinkError(transport::TransportError::framing(
                          proto::FrameError::too_large(body, max_body_).message())
                          .message()));
      }
    }
    co_return std::move(received);
  }

  void limit_frame_body(std::uint64_t max_body) { max_body_ = max_body; }

  asio::awaitable<std::expected<void, LinkError>> send_message(const proto::Envelope& envelope) {
    ++write_attempts_;
    while (!gate_rx_.borrow())
      co_await runtime::wait(gate_rx_.changed());
    if (fail_writes_) co_return std::unexpected(LinkError("stream write: reset by peer"));
    written_.push_back(proto::clone_envelope(envelope));
    co_return std::expected<void, LinkError>();
  }

  void finish(std::chrono::steady_clock::duration timeout) {
    finished_ = true;
    finish_timeout_ = timeout;
  }

  asio::awaitable<std::expected<std::unique_ptr<QuicControlStream>, LinkError>> accept_stream() {
    while (stream_rx_.borrow() == StreamEvent::none)
      co_await runtime::wait(stream_rx_.changed());
    if (stream_rx_.borrow() == StreamEvent::failed) {
      co_return std::unexpected(LinkError("connection: closed by peer"));
    }
    co_return stream();
  }

  void close() { closed_ = true; }

 private:
  enum class StreamEvent { none, opened, failed };

  ScriptedViewer()
      : ScriptedViewer(runtime::make_queue<RecvResult>(1024), runtime::make_watch(true),
                       runtime::make_watch(StreamEvent::none)) {}
  ScriptedViewer(
      std::pair<runtime::QueueSender<RecvResult>, runtime::QueueReceiver<RecvResult>> inbox,
      std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> gate,
      std::pair<runtime::WatchSender<StreamEvent>, runtime::WatchReceiver<StreamEvent>> opened)
      : inbox_tx_(std::move(inbox.first)),
        inbox_rx_(std::move(inbox.second)),
        gate_tx_(std::move(gate.first)),
        gate_rx_(std::move(gate.second)),
        stream_tx_(std::move(opened.first)),
        stream_rx_(std::move(opened.second)) {}

  void push(RecvResult item) { (void)inbox_tx_.try_send(std::move(item)); }

  runtime::QueueSender<RecvResult> inbox_tx_;
  runtime::QueueReceiver<RecvResult> inbox_rx_;
  runtime::WatchSender<bool> gate_tx_;
  runtime::WatchReceiver<bool> gate_rx_;
  runtime::WatchSender<StreamEvent> stream_tx_;
  runtime::WatchReceiver<StreamEvent> stream_rx_;
  bool fail_writes_ = false;
  std::vector<proto::Envelope> written_;
  std::size_t write_attempts_ = 0;
  bool finished_ = false;
  std::chrono::steady_clock::duration finish_timeout_{};
  bool closed_ = false;
  std::uint64_t max_body_ = proto::kMaxFrameBody;
};

class ScriptedStream final : public QuicControlStream {
 public:
  explicit ScriptedStream(std::shared_ptr<ScriptedViewer> viewer) : viewer_(std::move(viewer)) {}
  asio::awaitable<RecvResult> recv_message() override { return viewer_->recv_message(); }
  void limit_frame_body(std::uint64_t max_body) override { viewer_->limit_frame_body(max_body); }
  asio::awaitable<std::expected<void, LinkError>> send_message(
      const proto::Envelope& envelope) override {
    return viewer_->send_message(envelope);
  }
  asio::awaitable<void> finish_stream(std::chrono::steady_clock::duration timeout) override {
    viewer_->finish(timeout);
    co_return;
  }

 private:
  std::shared_ptr<ScriptedViewer> viewer_;
};

class ScriptedConnection final : public QuicViewerConnection {
 public:
  explicit ScriptedConnection(std::shared_ptr<ScriptedViewer> viewer)
      : viewer_(std::move(viewer)) {}
  asio::awaitable<std::expected<std::unique_ptr<QuicControlStream>, LinkError>>
  accept_control_stream() override {
    return viewer_->accept_stream();
  }
  void close() override { viewer_->close(); }

 private:
  std::shared_ptr<ScriptedViewer> viewer_;
};

inline std::unique_ptr<QuicControlStream> ScriptedViewer::stream() {
  return std::make_unique<ScriptedStream>(shared_from_this());
}
inline std::unique_ptr<QuicViewerConnection> ScriptedViewer::connection() {
  return std::make_unique<ScriptedConnection>(shared_from_this());
}

}  // namespace zentra::viewer::testing
