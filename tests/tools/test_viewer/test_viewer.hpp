// A scriptable QUIC viewer for tests: it connects with its own raw Ed25519
// key (or a credential the host must refuse), pins the host key, opens the
// control stream and sends and receives framed messages, or raw bytes when a
// test needs a broken frame. The transport and viewer-session tests use it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "runtime/asio.hpp"
#include "transport/connection.hpp"
#include "transport/device_keypair.hpp"
#include "transport/quic_client.hpp"
#include "transport/transport_error.hpp"

namespace zentra::tools {

// A fresh key pair from the system's random source.
transport::DeviceKeypair random_keypair();

class TestViewer {
 public:
  using Result = std::expected<void, transport::TransportError>;
  using Message = std::expected<std::optional<proto::Envelope>, transport::TransportError>;

  // Connects and completes the handshake; the I/O runs on `executor`.
  static asio::awaitable<std::expected<std::unique_ptr<TestViewer>, transport::TransportError>>
  connect(asio::any_io_executor executor, asio::ip::udp::endpoint host,
          transport::ClientOptions options);

  const transport::PublicKey& host_key() const { return host_key_; }
  const session::ChannelBinding& binding() const { return binding_; }
  transport::Connection& connection() { return connection_; }

  // Opens the control stream; every call below needs it.
  asio::awaitable<Result> open_control_stream();
  asio::awaitable<Result> send(const proto::Envelope& envelope);
  // Writes bytes as they are, for frames a test wants broken.
  asio::awaitable<Result> send_bytes(base::ByteView bytes);
  // The next message, nothing once the host finished its send half, or an
  // error (`StreamRead` "timed out" when `timeout` passes first).
  asio::awaitable<Message> recv(std::chrono::steady_clock::duration timeout);
  // Ends the viewer's send half.
  bool finish();
  // Stops answering anything, like a viewer that vanished.
  void freeze();
  void close(std::uint64_t code, std::string_view reason) { connection_.close(code, reason); }

  transport::SendStream& send_stream() { return stream_.send; }
  transport::RecvStream& recv_stream() { return stream_.recv; }

 private:
  TestViewer(transport::ClientConnected connected);

  transport::Connection connection_;
  transport::PublicKey host_key_;
  session::ChannelBinding binding_;
  transport::ControlStream stream_;
  proto::FrameBuffer buffer_;
};

}  // namespace zentra::tools
