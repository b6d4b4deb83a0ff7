#include "transport/connection.hpp"

#include <boost/asio/ip/udp.hpp>

#include "transport/connection_handle.hpp"
#include "transport/quic_connection.hpp"

namespace zentra::transport {
namespace {

// A wait on one connection: `check` runs with the handle kept alive.
template <class T, class F>
TransportWait<T> connection_wait(const std::shared_ptr<detail::ConnHandle>& handle, F check) {
  return TransportWait<T>(
      [h = handle, check] { return check(*h); },
      [h = handle](const runtime::WakerPtr& w) { detail::arm_connection(*h, w); });
}

}  // namespace

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (handle_) handle_->conn->close(code, reason);
}

std::optional<TransportError> Connection::closed_reason() const {
  if (!handle_) return TransportError::connection("closed");
  return handle_->conn->ended_error();
}

asio::ip::udp::endpoint Connection::remote_address() const {
  return handle_->conn->remote();
}

TransportWait<TransportError> Connection::closed() const {
  return connection_wait<TransportError>(
      handle_, [](detail::ConnHandle& h) { return h.conn->ended_error(); });
}

TransportStats Connection::stats() const {
  if (!handle_) return {};
  return handle_->conn->stats();
}

std::expected<std::size_t, TransportError> SendStream::try_write(base::ByteView data) {
  return handle_->conn->write(id_, data);
}

std::expected<bool, TransportError> SendStream::try_write_whole(base::SecretBytes& bytes) {
  return handle_->conn->write_whole(id_, bytes);
}

TransportWait<bool> SendStream::room() const {
  return connection_wait<bool>(handle_,
                               [id = id_](detail::ConnHandle& h) { return h.conn->poll_room(id); });
}

asio::awaitable<std::expected<void, TransportError>> SendStream::write_all(base::ByteView data) {
  while (!data.empty()) {
    auto written = try_write(data);
    if (!written) co_return std::unexpected(written.error());
    data = data.subspan(*written);
    if (!data.empty() && *written == 0) {
      // Named, not a temporary inside the co_await: g++ 12 mishandles the
      // lifetime of such temporaries across a suspension.
      auto wait_for_room = room();
      co_await runtime::wait(std::move(wait_for_room));
    }
  }
  co_return std::expected<void, TransportError>();
}

bool SendStream::finish() {
  return handle_->conn->finish(id_);
}

TransportWait<bool> SendStream::delivered() const {
  return connection_wait<bool>(
      handle_, [id = id_](detail::ConnHandle& h) { return h.conn->poll_delivered(id); });
}

std::expected<RecvStream::ReadStatus, TransportError> RecvStream::try_read(base::Bytes& out,
                                                                           std::size_t max) {
  return handle_->conn->read(id_, out, max);
}

void RecvStream::stop(std::uint64_t code) {
  handle_->conn->stop_reading(id_, code);
}

void RecvStream::arm(const runtime::WakerPtr& waker) const {
  detail::arm_connection(*handle_, waker);
}

TransportWait<std::expected<ControlStream, TransportError>> next_incoming_stream(
    const Connection& connection) {
  using Output = std::expected<ControlStream, TransportError>;
  const auto& handle = connection.handle();
  return TransportWait<Output>(
      [h = handle]() -> std::optional<Output> {
        auto id = h->conn->poll_incoming_stream();
        if (!id) return std::nullopt;
        if (!*id) return std::unexpected(id->error());
        return ControlStream{SendStream(h, **id), RecvStream(h, **id)};
      },
      [h = handle](const runtime::WakerPtr& w) { detail::arm_connection(*h, w); });
}

asio::awaitable<std::expected<ControlStream, TransportError>> accept_control_stream(
    Connection& connection) {
  auto next = next_incoming_stream(connection);
  co_return co_await runtime::wait(std::move(next));
}

}  // namespace zentra::transport
