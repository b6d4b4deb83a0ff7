// The connection half of the QUIC engine: the library's callbacks and the
// operations the application's handles run on one connection and its streams.
#include "transport/quic_core.hpp"

#include <algorithm>

#include "base/random.hpp"
#include "session/channel_binding.hpp"

namespace zentra::transport::detail {
namespace {

ConnCore& core_of(void* user_data) {
  return *static_cast<ConnCore*>(user_data);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return core_of(ref->user_data).conn;
}

void rand_cb(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  base::fill_random({dest, length});
}
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* ud) {
  return core_of(ud).endpoint.on_new_connection_id(core_of(ud), cid, token, length);
}
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return core_of(ud).endpoint.on_remove_connection_id(core_of(ud), cid);
}
int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  return core_of(ud).endpoint.on_handshake_completed(core_of(ud));
}
int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  return core_of(ud).endpoint.on_handshake_confirmed(core_of(ud));
}
int stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                   const std::uint8_t* data, std::size_t length, void* ud, void*) {
  return core_of(ud).endpoint.on_stream_data(core_of(ud), flags, id, data, length);
}
int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* ud,
             void*) {
  return core_of(ud).endpoint.on_acked(core_of(ud), id, offset, length);
}
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  return core_of(ud).endpoint.on_stream_open(core_of(ud), id);
}
int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* ud, void*) {
  return core_of(ud).endpoint.on_stream_close(core_of(ud), id, flags, code);
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                    void*) {
  return core_of(ud).endpoint.on_stream_reset(core_of(ud), id, code);
}
int extend_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return core_of(ud).endpoint.on_extend_stream_data(core_of(ud), id);
}

}  // namespace

ngtcp2_callbacks connection_callbacks() {
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_stream_data = stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
  return cb;
}

ConnCore::ConnCore(EndpointCore& owner) : endpoint(owner) {
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
}

ConnCore::~ConnCore() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (tls != nullptr) gnutls_deinit(tls);
}

ConnHandle::~ConnHandle() {
  endpoint->close_connection(conn, 0, {});
}

void arm_connection(const ConnHandle& handle, const runtime::WakerPtr& waker) {
  handle.endpoint->arm_connection(*handle.conn, waker);
}

// ---------------------------------------------------------------------------
// Identity

std::expected<std::pair<PublicKey, session::ChannelBinding>, TransportError>
EndpointCore::peer_identity_locked(ConnCore& conn) {
  // Recorded by the certificate check during the handshake.
  const auto& key = conn.peer_key;
  if (!key) return std::unexpected(TransportError::no_peer_key());
  const auto exporter = export_keying_material(conn.tls);
  if (!exporter) return std::unexpected(TransportError::no_exporter());
  return std::pair{*key, session::tls_exporter_binding(*exporter)};
}

// ---------------------------------------------------------------------------
// Library callbacks (lock held)

int EndpointCore::on_handshake_completed(ConnCore& conn) {
  conn.handshake_completed = true;
  return 0;
}

int EndpointCore::on_handshake_confirmed(ConnCore& conn) {
  conn.handshake_confirmed = true;
  on_confirmed(conn);
  wake_connection(conn);
  return 0;
}

int EndpointCore::on_stream_open(ConnCore& conn, std::int64_t id) {
  open_remote_stream(conn, id);
  return 0;
}

StreamState* EndpointCore::open_remote_stream(ConnCore& conn, std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn.conn, id)) return nullptr;
  if (auto it = conn.streams.find(id); it != conn.streams.end()) return &it->second;
  conn.incoming.push_back(id);
  wake_connection(conn);
  return &conn.streams[id];
}

int EndpointCore::on_stream_data(ConnCore& conn, std::uint32_t flags, std::int64_t id,
                                 const std::uint8_t* data, std::size_t length) {
  // The library opens lower-numbered streams implicitly, without telling.
  auto it = conn.streams.find(id);
  StreamState* found = it != conn.streams.end() ? &it->second : open_remote_stream(conn, id);
  if (found == nullptr) return 0;
  auto& stream = *found;
  if (length > 0) stream.rx.emplace_back(data, data + length);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.rx_fin = true;
  wake_connection(conn);
  return 0;
}

int EndpointCore::on_acked(ConnCore& conn, std::int64_t id, std::uint64_t offset,
                           std::uint64_t length) {
  auto it = conn.streams.find(id);
  if (it == conn.streams.end()) return 0;
  auto& stream = it->second;
  const std::size_t before = stream.tx.unacked_size();
  stream.tx.acknowledge(offset, length);
  conn.unacked -= before - stream.tx.unacked_size();
  // The end is acknowledged with the range that carried it: the last bytes
  // when it went out with them, else an empty range at the final offset.
  // An acknowledgement of the last bytes sent before the end says nothing.
  if (stream.fin_sent && offset + length == stream.tx.end_offset() &&
      (stream.fin_with_data ? length > 0 : length == 0)) {
    stream.fin_acked = true;
  }
  wake_connection(conn);
  return 0;
}

int EndpointCore::on_stream_close(ConnCore& conn, std::int64_t id, std::uint32_t, std::uint64_t) {
  auto it = conn.streams.find(id);
  if (it == conn.streams.end()) return 0;
  auto& stream = it->second;
  stream.closed = true;
  // Data still in flight on a closed stream will never be acknowledged.
  conn.unacked -= stream.tx.unacked_size();
  stream.tx = SendBuffer();
  if (!stream.rx_fin && !stream.rx_error) stream.rx_error = "stream closed";
  wake_connection(conn);
  return 0;
}

int EndpointCore::on_stream_reset(ConnCore& conn, std::int64_t id, std::uint64_t code) {
  auto it = conn.streams.find(id);
  if (it == conn.streams.end()) return 0;
  it->second.rx_error = "reset by peer: " + error_code_text(code);
  wake_connection(conn);
  return 0;
}

int EndpointCore::on_extend_stream_data(ConnCore& conn, std::int64_t id) {
  if (auto it = conn.streams.find(id); it != conn.streams.end()) it->second.tx_blocked = false;
  return 0;
}

// ---------------------------------------------------------------------------
// Application operations

void EndpointCore::arm_connection(ConnCore& conn, const runtime::WakerPtr& waker) {
  Locked guard(*this);
  conn.wakers.add(waker);
}

std::optional<TransportError> EndpointCore::connection_ended(ConnCore& conn) {
  Locked guard(*this);
  if (!conn.ended) return std::nullopt;
  return TransportError::connection(*conn.ended);
}

std::optional<std::expected<std::int64_t, TransportError>> EndpointCore::poll_incoming_stream(
    ConnCore& conn) {
  Locked guard(*this);
  if (!conn.incoming.empty()) {
    const auto id = conn.incoming.front();
    conn.incoming.pop_front();
    return id;
  }
  if (conn.ended) return std::unexpected(TransportError::connection(*conn.ended));
  return std::nullopt;
}

std::expected<StreamState*, TransportError> EndpointCore::writable_stream(ConnCore& conn,
                                                                          std::int64_t id) {
  if (conn.ended) return std::unexpected(TransportError::stream_write(*conn.ended));
  auto& stream = conn.streams[id];
  if (stream.tx_error) return std::unexpected(TransportError::stream_write(*stream.tx_error));
  if (stream.fin_requested || stream.closed) {
    return std::unexpected(TransportError::stream_write("stream already finished"));
  }
  return &stream;
}

std::size_t EndpointCore::send_room(const ConnCore& conn) const {
  return conn.unacked >= config_.send_window ? 0 : config_.send_window - conn.unacked;
}

void EndpointCore::queued(ConnCore& conn, std::size_t bytes) {
  conn.unacked += bytes;
  write_connection(conn.shared_from_this());
}

std::expected<std::size_t, TransportError> EndpointCore::write(ConnCore& conn, std::int64_t id,
                                                               base::ByteView data) {
  Locked guard(*this);
  auto stream = writable_stream(conn, id);
  if (!stream) return std::unexpected(stream.error());
  const std::size_t take = std::min(send_room(conn), data.size());
  if (take == 0) return 0;
  (*stream)->tx.append(data.first(take));
  queued(conn, take);
  return take;
}

std::expected<bool, TransportError> EndpointCore::write_whole(ConnCore& conn, std::int64_t id,
                                                              base::SecretBytes& bytes) {
  Locked guard(*this);
  auto stream = writable_stream(conn, id);
  if (!stream) return std::unexpected(stream.error());
  const std::size_t size = bytes.size();
  if (size == 0) return true;
  if (send_room(conn) < size) return false;
  (*stream)->tx.adopt(std::move(bytes));
  queued(conn, size);
  return true;
}

std::optional<bool> EndpointCore::poll_room(ConnCore& conn, std::int64_t id) {
  Locked guard(*this);
  const auto& stream = conn.streams[id];
  if (conn.ended || stream.tx_error || stream.closed) return false;
  if (conn.unacked < config_.send_window) return true;
  return std::nullopt;
}

bool EndpointCore::finish(ConnCore& conn, std::int64_t id) {
  Locked guard(*this);
  auto& stream = conn.streams[id];
  if (conn.ended || stream.tx_error || stream.fin_requested || stream.closed) return false;
  stream.fin_requested = true;
  write_connection(conn.shared_from_this());
  return true;
}

std::optional<bool> EndpointCore::poll_delivered(ConnCore& conn, std::int64_t id) {
  Locked guard(*this);
  const auto& stream = conn.streams[id];
  if (stream.fin_acked) return true;
  if (conn.ended || stream.tx_error) return false;
  if (stream.closed) return true;
  return std::nullopt;
}

std::expected<RecvStream::ReadStatus, TransportError> EndpointCore::read(ConnCore& conn,
                                                                         std::int64_t id,
                                                                         base::Bytes& out,
                                                                         std::size_t max) {
  Locked guard(*this);
  auto& stream = conn.streams[id];
  std::size_t taken = 0;
  while (taken < max && !stream.rx.empty()) {
    auto& front = stream.rx.front();
    const std::size_t take = std::min(max - taken, front.size() - stream.rx_front_used);
    const auto begin = front.begin() + static_cast<std::ptrdiff_t>(stream.rx_front_used);
    out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(take));
    taken += take;
    stream.rx_front_used += take;
    if (stream.rx_front_used == front.size()) {
      stream.rx.pop_front();
      stream.rx_front_used = 0;
    }
  }
  if (taken > 0) {
    if (conn.phase == Phase::established && !stream.rx_fin) {
      ngtcp2_conn_extend_max_stream_offset(conn.conn, id, taken);
    }
    if (conn.phase == Phase::established) {
      ngtcp2_conn_extend_max_offset(conn.conn, taken);
      write_connection(conn.shared_from_this());
    }
    return RecvStream::ReadStatus::data;
  }
  if (stream.rx_fin) return RecvStream::ReadStatus::finished;
  if (stream.rx_error) return std::unexpected(TransportError::stream_read(*stream.rx_error));
  if (conn.ended) return std::unexpected(TransportError::stream_read(*conn.ended));
  return RecvStream::ReadStatus::pending;
}

void EndpointCore::stop_reading(ConnCore& conn, std::int64_t id, std::uint64_t code) {
  Locked guard(*this);
  if (conn.phase != Phase::established) return;
  auto& stream = conn.streams[id];
  stream.rx.clear();
  stream.rx_front_used = 0;
  if (!stream.rx_error) stream.rx_error = "stopped locally";
  ngtcp2_conn_shutdown_stream_read(conn.conn, id, code);
  write_connection(conn.shared_from_this());
}

}  // namespace zentra::transport::detail
