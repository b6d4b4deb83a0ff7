#include "support/transport/client_core.hpp"

#include "base/random.hpp"

namespace zentra::transport::detail {
namespace {

int extend_local_streams_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  // More streams may be opened: a waiting open_stream tries again.
  auto& conn = *static_cast<ConnCore*>(user_data);
  conn.endpoint.wake_connection(conn);
  return 0;
}

}  // namespace

ClientCore& ClientCore::of(const ConnHandle& handle) {
  return dynamic_cast<ClientCore&>(*handle.endpoint);
}

std::expected<std::shared_ptr<ConnCore>, TransportError> ClientCore::connect(
    const platform::UdpEndpoint& remote) {
  Locked guard(*this);
  auto conn = new_connection(remote, bound().address());
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  dcid.datalen = kCidLength;
  scid.datalen = kCidLength;
  base::fill_random({dcid.data, dcid.datalen});
  base::fill_random({scid.data, scid.datalen});
  ngtcp2_settings settings;
  fill_settings(settings);
  ngtcp2_transport_params params;
  fill_params(params);
  auto callbacks = connection_callbacks();
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.extend_max_local_streams_bidi = extend_local_streams_cb;
  const int rv =
      ngtcp2_conn_client_new(&conn->conn, &dcid, &scid, &conn->path.path, NGTCP2_PROTO_VER_V1,
                             &callbacks, &settings, &params, nullptr, conn.get());
  if (rv != 0) return std::unexpected(TransportError::quic_setup(ngtcp2_strerror(rv)));
  if (auto attached = attach_tls(*conn); !attached) {
    return std::unexpected(TransportError::tls(attached.error()));
  }
  register_cid(conn, {scid.data, scid.datalen});
  add_connection(conn);
  write_connection(conn);
  return conn;
}

std::optional<std::expected<void, TransportError>> ClientCore::poll_connected(ConnCore& conn) {
  Locked guard(*this);
  if (conn.ended) return std::unexpected(TransportError::connection(*conn.ended));
  if (conn.handshake_confirmed) return std::expected<void, TransportError>();
  return std::nullopt;
}

std::optional<std::expected<std::int64_t, TransportError>> ClientCore::poll_open_stream(
    ConnCore& conn) {
  Locked guard(*this);
  if (conn.ended) return std::unexpected(TransportError::connection(*conn.ended));
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn.conn, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
  if (rv != 0) return std::unexpected(TransportError::connection(ngtcp2_strerror(rv)));
  conn.streams.try_emplace(id);
  return id;
}

std::expected<std::pair<PublicKey, session::ChannelBinding>, TransportError>
ClientCore::peer_identity(ConnCore& conn) {
  Locked guard(*this);
  return peer_identity_locked(conn);
}

void ClientCore::freeze(ConnCore& conn) {
  Locked guard(*this);
  conn.frozen = true;
  conn.timer->cancel();
}

void ClientCore::adjust_read_path(const ConnCore& conn, ngtcp2_path& path) const {
  // A client has one path, recorded with the address it bound (maybe the
  // unspecified one); the concrete address a datagram names would look like
  // a new path, whose packets a client ignores.
  path.local = conn.path.path.local;
}

void ClientCore::on_confirmed(ConnCore& conn) {
  // Only now has the host judged our key: a client is in from here on.
  establish(conn);
}

}  // namespace zentra::transport::detail
