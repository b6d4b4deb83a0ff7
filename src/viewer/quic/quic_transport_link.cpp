#include "viewer/quic/quic_transport_link.hpp"

#include <utility>

#include "proto/frame.hpp"
#include "transport/framed_stream.hpp"

namespace zentra::viewer {
namespace {

class TransportControlStream final : public QuicControlStream {
 public:
  explicit TransportControlStream(transport::ControlStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::expected<std::optional<proto::Envelope>, LinkError>> recv_message()
      override {
    // The frame buffer belongs to the stream for its whole life, so bytes of
    // an abandoned read are still there for the next one.
    auto received = co_await transport::recv_message(stream_.recv, buffer_);
    if (!received) co_return std::unexpected(LinkError(received.error().message()));
    co_return std::move(*received);
  }

  void limit_frame_body(std::uint64_t max_body) override { buffer_.limit_body(max_body); }

  asio::awaitable<std::expected<void, LinkError>> send_message(
      const proto::Envelope& envelope) override {
    auto sent = co_await transport::send_message(stream_.send, envelope);
    if (!sent) co_return std::unexpected(LinkError(sent.error().message()));
    co_return std::expected<void, LinkError>();
  }

  asio::awaitable<void> finish_stream(std::chrono::steady_clock::duration timeout) override {
    co_await transport::finish_stream(stream_.send, timeout);
  }

 private:
  transport::ControlStream stream_;
  proto::FrameBuffer buffer_;
};

class TransportConnection final : public QuicViewerConnection {
 public:
  explicit TransportConnection(transport::Connection connection)
      : connection_(std::move(connection)) {}
  // The connection is closed with code 0 and an empty reason at the latest
  // when its last handle goes.
  ~TransportConnection() override { close(); }

  asio::awaitable<std::expected<std::unique_ptr<QuicControlStream>, LinkError>>
  accept_control_stream() override {
    auto stream = co_await transport::accept_control_stream(connection_);
    if (!stream) co_return std::unexpected(LinkError(stream.error().message()));
    co_return std::make_unique<TransportControlStream>(std::move(*stream));
  }

  void close() override {
    if (!connection_.closed_reason()) connection_.close(kApplicationNoError, "");
  }

 private:
  static constexpr std::uint64_t kApplicationNoError = 0;
  transport::Connection connection_;
};

}  // namespace

QuicViewer quic_viewer_from(transport::Connected connected) {
  return QuicViewer{std::make_unique<TransportConnection>(std::move(connected.connection)),
                    connected.peer_key, connected.binding};
}

}  // namespace zentra::viewer
