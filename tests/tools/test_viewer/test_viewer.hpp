// A scriptable QUIC viewer for tests: it connects with its own raw Ed25519
// key (or a credential the host must refuse), pins the host key, opens the
// control stream and sends and receives framed messages, or raw bytes when a
// test needs a broken frame. The transport and viewer-session tests use it.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "runtime/asio.hpp"
#include "support/transport/quic_client.hpp"
#include "transport/connection.hpp"
#include "transport/device_keypair.hpp"
#include "transport/transport_error.hpp"

namespace zentra::tools {

// A fresh key pair from the system's random source.
transport::DeviceKeypair random_keypair();

// What a viewer offers in its Hello: the PIN, a stored pairing, or both.
struct ViewerAuth {
  std::string device_id;
  std::string display_name = "test viewer";
  std::string client_version = "test";
  std::optional<std::string> pin;
  // A pairing the host granted earlier: its id and 32-byte key.
  std::optional<std::pair<base::Bytes, base::Bytes>> pairing;
  // When set, the display name is padded so that the Hello's frame body is
  // this many bytes (a viewer sending a huge first message).
  std::optional<std::size_t> hello_body;
};

// Pads `hello`'s display name so that its Envelope's body is `body` bytes;
// a Hello already longer stays as it is.
void pad_hello(proto::Hello& hello, std::size_t body);

// How the viewer's side of the authentication went. `result` is the host's
// final AuthResult (status 1 on success), absent when the host ended with a
// Bye instead (`bye`), or refused before SPAKE2 (then `hello_ack` has method 0
// and `result` the refusal).
struct AuthOutcome {
  std::optional<proto::HelloAck> hello_ack;
  std::optional<proto::AuthResult> result;
  std::optional<proto::Bye> bye;
  // Whether the host's confirmation tag matched the viewer's own key.
  bool host_tag_valid = false;

  bool authenticated() const { return result && result->status == proto::AuthStatus::Ok; }
};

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
  // Plays the viewer's side of the authentication: Hello, SPAKE2 as side A
  // with the PIN's Argon2id secret or the pairing key, then the key
  // confirmation. Each host message must arrive within `timeout`. A wrong
  // PIN still completes the exchange, so the host counts the attempt.
  asio::awaitable<std::expected<AuthOutcome, transport::TransportError>> authenticate(
      ViewerAuth auth, std::chrono::steady_clock::duration timeout);
  // Asks for a pairing and returns the host's grant (empty fields: refused);
  // other messages arriving meanwhile are skipped.
  asio::awaitable<std::expected<proto::PairingGrant, transport::TransportError>> request_pairing(
      std::string label, std::chrono::steady_clock::duration timeout);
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
