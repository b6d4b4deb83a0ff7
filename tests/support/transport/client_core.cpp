#include "support/transport/client_core.hpp"

#include "base/random.hpp"
#include "transport/connection_callbacks.hpp"

namespace zentra::transport::detail {
namespace {

int extend_local_streams_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  // More streams may be opened: a waiting open_stream tries again.
  static_cast<QuicConnection*>(user_data)->wake_waiters();
  return 0;
}

}  // namespace

ClientCore& ClientCore::of(const ConnHandle& handle) {
  return dynamic_cast<ClientCore&>(*handle.endpoint);
}

std::expected<std::shared_ptr<QuicConnection>, TransportError> ClientCore::connect(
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
  const int rv = conn->start_client(dcid, scid, callbacks, settings, params);
  if (rv != 0) return std::unexpected(TransportError::quic_setup(ngtcp2_strerror(rv)));
  if (auto attached = conn->attach_tls(tls()); !attached) {
    return std::unexpected(TransportError::tls(attached.error()));
  }
  conn->route({scid.data, scid.datalen});
  add_connection(conn);
  conn->write();
  return conn;
}

std::optional<std::expected<void, TransportError>> ClientCore::poll_connected(
    QuicConnection& conn) {
  Locked guard(*this);
  if (conn.ended()) return std::unexpected(TransportError::connection(*conn.ended()));
  if (conn.handshake_confirmed()) return std::expected<void, TransportError>();
  return std::nullopt;
}

std::optional<std::expected<std::int64_t, TransportError>> ClientCore::poll_open_stream(
    QuicConnection& conn) {
  Locked guard(*this);
  return conn.open_stream_locked();
}

std::expected<std::pair<PublicKey, session::ChannelBinding>, TransportError>
ClientCore::peer_identity(QuicConnection& conn) {
  Locked guard(*this);
  return conn.peer_identity();
}

void ClientCore::freeze(QuicConnection& conn) {
  Locked guard(*this);
  conn.freeze();
}

void ClientCore::adjust_read_path(const QuicConnection& conn, ngtcp2_path& path) const {
  // A client has one path, recorded with the address it bound (maybe the
  // unspecified one); the concrete address a datagram names would look like
  // a new path, whose packets a client ignores.
  path.local = conn.path().local;
}

void ClientCore::on_confirmed(QuicConnection& conn) {
  // Only now has the host judged our key: a client is in from here on.
  conn.establish();
}

}  // namespace zentra::transport::detail
