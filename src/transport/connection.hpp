// One QUIC connection and its bidirectional streams, as the viewer sessions
// and the test viewer use them. Handles are cheap to copy; releasing the last
// handle of a connection (streams included) closes it with code 0. Waits are
// select branches (poll/arm), so a session can combine them with its stop
// watch without losing data.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "runtime/asio.hpp"
#include "runtime/select.hpp"
#include "session/channel_binding.hpp"
#include "transport/device_keypair.hpp"
#include "transport/transport_error.hpp"
#include "transport/transport_stats.hpp"

namespace zentra::transport {

namespace detail {
struct ConnHandle;
void arm_connection(const ConnHandle& handle, const runtime::WakerPtr& waker);
}  // namespace detail

// A select branch over transport state: `check` takes what is ready (under
// the endpoint's lock) and `arm` registers for a wake-up on every change.
template <class T>
class TransportWait {
 public:
  using Output = T;
  TransportWait(std::function<std::optional<T>()> check,
                std::function<void(const runtime::WakerPtr&)> arm)
      : check_(std::move(check)), arm_(std::move(arm)) {}
  std::optional<T> poll() { return check_(); }
  void arm(const runtime::WakerPtr& waker) { arm_(waker); }

 private:
  std::function<std::optional<T>()> check_;
  std::function<void(const runtime::WakerPtr&)> arm_;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}

  bool valid() const { return handle_ != nullptr; }
  // Closes the connection with an application error code and reason; later
  // stream operations on it fail, carrying "closed".
  void close(std::uint64_t code, std::string_view reason);
  // Why the connection ended, or nothing while it is open.
  std::optional<TransportError> closed_reason() const;
  asio::ip::udp::endpoint remote_address() const;
  // Ready with the reason once the connection has ended.
  TransportWait<TransportError> closed() const;
  // Loss recovery and congestion figures, for benchmarks and diagnostics.
  TransportStats stats() const;

  const std::shared_ptr<detail::ConnHandle>& handle() const { return handle_; }

 private:
  std::shared_ptr<detail::ConnHandle> handle_;
};

// An accepted viewer: the connection, the viewer's raw Ed25519 key and the
// channel binding both sides derive from the TLS exporter.
struct Connected {
  Connection connection;
  PublicKey peer_key{};
  session::ChannelBinding binding{};
};

class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<detail::ConnHandle> handle, std::int64_t id)
      : handle_(std::move(handle)), id_(id) {}

  std::int64_t id() const { return id_; }
  // Takes as many bytes as the connection's send window has room for (maybe
  // none) and never waits; an error when the stream can no longer be written.
  std::expected<std::size_t, TransportError> try_write(base::ByteView data);
  // Takes all of `bytes` as they are, without a copy, when the send window
  // has room for all of them (true, `bytes` left empty), else nothing (false).
  std::expected<bool, TransportError> try_write_whole(base::SecretBytes& bytes);
  // Ready when the send window has room again or the stream failed.
  TransportWait<bool> room() const;
  // Writes every byte, waiting for window room as needed. Abandoning it part
  // way leaves part of `data` in the stream.
  asio::awaitable<std::expected<void, TransportError>> write_all(base::ByteView data);
  // Ends the send side after the bytes written so far; false when it was
  // already finished or reset.
  bool finish();
  // Ready once the peer acknowledged everything including the end (true),
  // or the peer stopped the stream or the connection ended (false).
  TransportWait<bool> delivered() const;

 private:
  std::shared_ptr<detail::ConnHandle> handle_;
  std::int64_t id_ = -1;
};

class RecvStream {
 public:
  enum class ReadStatus { data, pending, finished };

  RecvStream() = default;
  RecvStream(std::shared_ptr<detail::ConnHandle> handle, std::int64_t id)
      : handle_(std::move(handle)), id_(id) {}

  std::int64_t id() const { return id_; }
  // Appends up to `max` received bytes to `out` without waiting: `data` when
  // some were taken, `pending` when none are there yet, `finished` once the
  // peer's end of stream is reached. A reset stream or a lost connection is
  // a `StreamRead` error.
  std::expected<ReadStatus, TransportError> try_read(base::Bytes& out, std::size_t max);
  // Wakes `waker` whenever something may have arrived.
  void arm(const runtime::WakerPtr& waker) const;
  // Asks the peer to stop sending on this stream (STOP_SENDING with `code`);
  // bytes still in flight are discarded.
  void stop(std::uint64_t code);

 private:
  std::shared_ptr<detail::ConnHandle> handle_;
  std::int64_t id_ = -1;
};

// Both halves of one bidirectional stream.
struct ControlStream {
  SendStream send;
  RecvStream recv;
};

// Ready with the next bidirectional stream the peer opens, or the
// connection's error once it has ended.
TransportWait<std::expected<ControlStream, TransportError>> next_incoming_stream(
    const Connection& connection);

// Waits, as long as the connection lives, for the viewer's next stream.
asio::awaitable<std::expected<ControlStream, TransportError>> accept_control_stream(
    Connection& connection);

}  // namespace zentra::transport
