#include "transport/quic_connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <chrono>
#include <cstring>

#include "base/random.hpp"
#include "transport/close_text.hpp"
#include "transport/connection_callbacks.hpp"
#include "transport/endpoint_core.hpp"
#include "transport/packet_run.hpp"
#include "transport/quic_clock.hpp"
#include "transport/tls_context.hpp"

namespace zentra::transport::detail {
namespace {

using std::chrono::nanoseconds;

// One write pass sends at most this many runs of packets (each up to the
// library's send quantum, one system call) before other work gets a turn.
constexpr std::size_t kMaxRunsPerWrite = 8;
// A segmented send is one UDP datagram to the kernel: a run stays below the
// 64 KiB such a datagram can carry, headers included.
constexpr std::size_t kMaxRunBytes = 65000;
// A closed connection keeps answering (or ignoring) late packets this many
// probe timeouts before it is forgotten.
constexpr std::uint64_t kClosingPtos = 3;

platform::UdpEndpoint from_addr(const ngtcp2_addr& addr) {
  platform::UdpEndpoint out;
  std::memcpy(out.data(), addr.addr, addr.addrlen);
  out.resize(addr.addrlen);
  return out;
}

}  // namespace

struct QuicConnection::StreamOffer {
  StreamState* stream = nullptr;
  std::int64_t id = -1;
  std::array<ngtcp2_vec, kMaxStreamVecs> vecs{};
  std::size_t count = 0;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  ngtcp2_ssize accepted = -1;

  bool fin() const { return (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0; }
};

// ---------------------------------------------------------------------------
// Set-up

QuicConnection::QuicConnection(EndpointCore& endpoint, const platform::UdpEndpoint& remote,
                               const platform::UdpEndpoint& local)
    : endpoint_(endpoint), remote_(remote), timer_(endpoint.strand()) {
  conn_ref_.get_conn = native_of_ref;
  conn_ref_.user_data = this;
  ngtcp2_path_storage_init(
      &path_, const_cast<sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size()),
      const_cast<sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size()), nullptr);
}

QuicConnection::~QuicConnection() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

int QuicConnection::start_server(const ngtcp2_cid& client_scid, const ngtcp2_cid& scid,
                                 std::uint32_t version, const ngtcp2_callbacks& callbacks,
                                 const ngtcp2_settings& settings,
                                 const ngtcp2_transport_params& params) {
  return ngtcp2_conn_server_new(&conn_, &client_scid, &scid, &path_.path, version, &callbacks,
                                &settings, &params, nullptr, this);
}

int QuicConnection::start_client(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                 const ngtcp2_callbacks& callbacks, const ngtcp2_settings& settings,
                                 const ngtcp2_transport_params& params) {
  return ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &callbacks,
                                &settings, &params, nullptr, this);
}

std::expected<void, std::string> QuicConnection::attach_tls(const TlsContext& tls) {
  auto session = tls.new_session(&conn_ref_);
  if (!session) return std::unexpected(session.error());
  tls_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

void QuicConnection::route(base::ByteView cid) {
  auto key = route_key(cid);
  endpoint_.add_route(key, shared_from_this());
  routes_.push_back(std::move(key));
}

void QuicConnection::establish() {
  phase_ = Phase::established;
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(endpoint_.config().keep_alive_interval));
}

void QuicConnection::freeze() {
  frozen_ = true;
  timer_.cancel();
}

void QuicConnection::wake_waiters() {
  endpoint_.wake_later(wakers_);
}

std::expected<std::pair<PublicKey, session::ChannelBinding>, TransportError>
QuicConnection::peer_identity() const {
  // Recorded by the certificate check during the handshake.
  if (!peer_key_) return std::unexpected(TransportError::no_peer_key());
  const auto exporter = export_keying_material(tls_);
  if (!exporter) return std::unexpected(TransportError::no_exporter());
  return std::pair{*peer_key_, session::tls_exporter_binding(*exporter)};
}

int QuicConnection::verify_peer(gnutls_session_t session) {
  return endpoint_.tls().verify_peer(session, *this);
}

// ---------------------------------------------------------------------------
// Receiving

void QuicConnection::read_packet(base::ByteView data, const platform::UdpEndpoint& remote,
                                 const std::optional<asio::ip::address>& local) {
  if (frozen_) return;
  if (phase_ == Phase::closing) {
    // Repeat our close for a peer that has not seen it yet.
    if (!close_packet_.empty()) endpoint_.send_raw(close_packet_, remote, local);
    return;
  }
  if (!live()) return;

  const auto local_ep = endpoint_.local_endpoint(local);
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local_ep.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local_ep.size());
  path.remote.addr = const_cast<sockaddr*>(remote.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  endpoint_.adjust_read_path(*this, path);
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data.data(), data.size(), now_ts());
  // The library drops a connection whose first Initial it cannot decrypt.
  if (rv != NGTCP2_ERR_DROP_CONN) heard_ = true;
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      enter_draining();
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      end("connection dropped");
      endpoint_.remove_connection(shared_from_this());
    } else {
      fail(rv);
    }
    return;
  }
  stats_.packet_received();
  stats_.note_recovery(conn_);
  const auto self = shared_from_this();
  endpoint_.on_packet_read(self);
  endpoint_.touch(self);
}

int QuicConnection::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
  cid->datalen = length;
  base::fill_random({cid->data, length});
  if (!endpoint_.make_reset_token(token, *cid)) return NGTCP2_ERR_CALLBACK_FAILURE;
  route({cid->data, cid->datalen});
  return 0;
}

int QuicConnection::on_remove_connection_id(const ngtcp2_cid* cid) {
  auto key = route_key({cid->data, cid->datalen});
  endpoint_.remove_route(key);
  std::erase(routes_, key);
  return 0;
}

int QuicConnection::on_handshake_completed() {
  handshake_completed_ = true;
  return 0;
}

int QuicConnection::on_handshake_confirmed() {
  handshake_confirmed_ = true;
  endpoint_.on_confirmed(*this);
  wake_waiters();
  return 0;
}

int QuicConnection::on_stream_open(std::int64_t id) {
  open_remote_stream(id);
  return 0;
}

StreamState* QuicConnection::open_remote_stream(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn_, id)) return nullptr;
  if (auto it = streams_.find(id); it != streams_.end()) return &it->second;
  incoming_.push_back(id);
  wake_waiters();
  return &streams_[id];
}

int QuicConnection::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                   std::size_t length) {
  // The library opens lower-numbered streams implicitly, without telling.
  auto it = streams_.find(id);
  StreamState* found = it != streams_.end() ? &it->second : open_remote_stream(id);
  if (found == nullptr) return 0;
  if (length > 0) found->rx.emplace_back(data, data + length);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) found->rx_fin = true;
  wake_waiters();
  return 0;
}

int QuicConnection::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  unacked_ -= it->second.acknowledge(offset, length);
  wake_waiters();
  return 0;
}

int QuicConnection::on_stream_close(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  unacked_ -= it->second.close();
  wake_waiters();
  return 0;
}

int QuicConnection::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  it->second.rx_error = "reset by peer: " + error_code_text(code);
  wake_waiters();
  return 0;
}

int QuicConnection::on_extend_stream_data(std::int64_t id) {
  if (auto it = streams_.find(id); it != streams_.end()) it->second.tx_blocked = false;
  return 0;
}

// ---------------------------------------------------------------------------
// The application's calls

void QuicConnection::arm(const runtime::WakerPtr& waker) {
  EndpointCore::Locked guard(endpoint_);
  wakers_.add(waker);
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  EndpointCore::Locked guard(endpoint_);
  close_locked(code, reason);
}

std::optional<TransportError> QuicConnection::ended_error() {
  EndpointCore::Locked guard(endpoint_);
  if (!ended_) return std::nullopt;
  return TransportError::connection(*ended_);
}

std::optional<std::expected<std::int64_t, TransportError>> QuicConnection::poll_incoming_stream() {
  EndpointCore::Locked guard(endpoint_);
  if (!incoming_.empty()) {
    const auto id = incoming_.front();
    incoming_.pop_front();
    return id;
  }
  if (ended_) return std::unexpected(TransportError::connection(*ended_));
  return std::nullopt;
}

std::optional<std::expected<std::int64_t, TransportError>> QuicConnection::open_stream_locked() {
  if (ended_) return std::unexpected(TransportError::connection(*ended_));
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
  if (rv != 0) return std::unexpected(TransportError::connection(ngtcp2_strerror(rv)));
  streams_.try_emplace(id);
  return id;
}

std::expected<std::size_t, TransportError> QuicConnection::write(std::int64_t id,
                                                                 base::ByteView data) {
  EndpointCore::Locked guard(endpoint_);
  auto stream = writable_stream(id);
  if (!stream) return std::unexpected(stream.error());
  const std::size_t take = std::min(send_room(), data.size());
  if (take == 0) return 0;
  (*stream)->tx.append(data.first(take));
  queued(take);
  return take;
}

std::expected<bool, TransportError> QuicConnection::write_whole(std::int64_t id,
                                                                base::SecretBytes& bytes) {
  EndpointCore::Locked guard(endpoint_);
  auto stream = writable_stream(id);
  if (!stream) return std::unexpected(stream.error());
  const std::size_t size = bytes.size();
  if (size == 0) return true;
  if (send_room() < size) return false;
  (*stream)->tx.adopt(std::move(bytes));
  queued(size);
  return true;
}

std::optional<bool> QuicConnection::poll_room(std::int64_t id) {
  EndpointCore::Locked guard(endpoint_);
  const auto& stream = streams_[id];
  if (ended_ || stream.tx_error || stream.closed) return false;
  if (unacked_ < endpoint_.config().send_window) return true;
  return std::nullopt;
}

bool QuicConnection::finish(std::int64_t id) {
  EndpointCore::Locked guard(endpoint_);
  auto& stream = streams_[id];
  if (ended_ || stream.tx_error || stream.fin_requested || stream.closed) return false;
  stream.fin_requested = true;
  write();
  return true;
}

std::optional<bool> QuicConnection::poll_delivered(std::int64_t id) {
  EndpointCore::Locked guard(endpoint_);
  const auto& stream = streams_[id];
  if (stream.fin_acked) return true;
  if (ended_ || stream.tx_error) return false;
  if (stream.closed) return true;
  return std::nullopt;
}

std::expected<RecvStream::ReadStatus, TransportError> QuicConnection::read(std::int64_t id,
                                                                           base::Bytes& out,
                                                                           std::size_t max) {
  EndpointCore::Locked guard(endpoint_);
  auto& stream = streams_[id];
  if (const std::size_t taken = stream.take_received(out, max); taken > 0) {
    extend_credit(id, stream, taken);
    return RecvStream::ReadStatus::data;
  }
  if (stream.rx_fin) return RecvStream::ReadStatus::finished;
  if (stream.rx_error) return std::unexpected(TransportError::stream_read(*stream.rx_error));
  if (ended_) return std::unexpected(TransportError::stream_read(*ended_));
  return RecvStream::ReadStatus::pending;
}

void QuicConnection::extend_credit(std::int64_t id, const StreamState& stream, std::size_t taken) {
  if (phase_ != Phase::established) return;
  if (!stream.rx_fin) ngtcp2_conn_extend_max_stream_offset(conn_, id, taken);
  ngtcp2_conn_extend_max_offset(conn_, taken);
  write();
}

void QuicConnection::stop_reading(std::int64_t id, std::uint64_t code) {
  EndpointCore::Locked guard(endpoint_);
  if (phase_ != Phase::established) return;
  streams_[id].stop_receiving();
  ngtcp2_conn_shutdown_stream_read(conn_, id, code);
  write();
}

TransportStats QuicConnection::stats() {
  EndpointCore::Locked guard(endpoint_);
  return stats_locked();
}

std::expected<StreamState*, TransportError> QuicConnection::writable_stream(std::int64_t id) {
  if (ended_) return std::unexpected(TransportError::stream_write(*ended_));
  auto& stream = streams_[id];
  if (stream.tx_error) return std::unexpected(TransportError::stream_write(*stream.tx_error));
  if (stream.fin_requested || stream.closed) {
    return std::unexpected(TransportError::stream_write("stream already finished"));
  }
  return &stream;
}

std::size_t QuicConnection::send_room() const {
  const std::size_t window = endpoint_.config().send_window;
  return unacked_ >= window ? 0 : window - unacked_;
}

void QuicConnection::queued(std::size_t bytes) {
  unacked_ += bytes;
  write();
}

// ---------------------------------------------------------------------------
// Sending: a write pass collects packets into runs (PacketRun) and sends
// each run in one system call.

void QuicConnection::write() {
  if (frozen_ || endpoint_.closed() || !live()) return;
  // While the socket is full, nothing is tried: the writable wake-up comes.
  if (endpoint_.writes_blocked()) return;
  if (!resend_pending()) return;
  write_packets();
}

bool QuicConnection::resend_pending() {
  if (!pending_packet_) return true;
  auto& pending = *pending_packet_;
  const std::size_t segment =
      pending.segment_size != 0 ? pending.segment_size : pending.bytes.size();
  const std::size_t sent = endpoint_.send_run(pending.bytes, segment, pending.to, pending.from);
  if (sent < pending.bytes.size()) {
    pending.bytes.erase(pending.bytes.begin(),
                        pending.bytes.begin() + static_cast<std::ptrdiff_t>(sent));
    endpoint_.block_writes();
    return false;
  }
  pending_packet_.reset();
  return true;
}

void QuicConnection::write_packets() {
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  auto& buffer = endpoint_.tx_buffer();
  const std::size_t quantum =
      std::min({ngtcp2_conn_get_send_quantum(conn_), kMaxRunBytes, buffer.size()});
  // Packets of one run go out in one system call; the library's pacing
  // decides between runs whether the next may leave now.
  const std::size_t run_limit =
      std::clamp<std::size_t>(quantum / max_payload, 1, platform::kMaxSegments);
  PacketRun run(buffer, max_payload, run_limit);
  std::vector<std::int64_t> skipped;  // streams that made no progress in this pass
  WriteStep step = WriteStep::more;
  while (step == WriteStep::more)
    step = write_packet(run, skipped, ts);
  if (step == WriteStep::failed) return;
  if (step == WriteStep::done) send_run(run, ts);
  arm_timer();
}

QuicConnection::WriteStep QuicConnection::write_packet(PacketRun& run,
                                                       std::vector<std::int64_t>& skipped,
                                                       ngtcp2_tstamp ts) {
  auto offer = next_offer(skipped);
  const auto n = ngtcp2_conn_writev_stream(conn_, run.written_path(), nullptr, run.slot(),
                                           run.slot_size(), &offer.accepted, offer.flags, offer.id,
                                           offer.vecs.data(), offer.count, ts);
  if (n < 0 && n != NGTCP2_ERR_WRITE_MORE) return on_write_error(n, offer);
  if (offer.stream != nullptr && !offer.stream->took(offer.accepted, offer.fin())) {
    skipped.push_back(offer.id);
  }
  // The packet has room for more: the next stream's bytes go into it.
  if (n == NGTCP2_ERR_WRITE_MORE) return WriteStep::more;
  if (n == 0) {
    if (offer.stream != nullptr) stats_.note_write_stop(conn_);
    return WriteStep::done;
  }
  return add_packet(run, static_cast<std::size_t>(n), ts);
}

QuicConnection::StreamOffer QuicConnection::next_offer(const std::vector<std::int64_t>& skipped) {
  StreamOffer offer;
  for (auto& [id, stream] : streams_) {
    if (stream.wants_to_send() && std::find(skipped.begin(), skipped.end(), id) == skipped.end()) {
      offer.stream = &stream;
      offer.id = id;
      break;
    }
  }
  if (offer.stream == nullptr) return offer;
  bool fin = false;
  offer.count = offer.stream->unsent(offer.vecs, fin);
  if (fin) offer.flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  return offer;
}

QuicConnection::WriteStep QuicConnection::on_write_error(ngtcp2_ssize error, StreamOffer& offer) {
  if (error == NGTCP2_ERR_STREAM_DATA_BLOCKED && offer.stream != nullptr) {
    offer.stream->tx_blocked = true;
    return WriteStep::more;
  }
  if ((error == NGTCP2_ERR_STREAM_SHUT_WR || error == NGTCP2_ERR_STREAM_NOT_FOUND) &&
      offer.stream != nullptr) {
    // The library shuts the send side when the peer sends STOP_SENDING.
    if (!offer.stream->tx_error) offer.stream->tx_error = "stopped by peer";
    return WriteStep::more;
  }
  fail(static_cast<int>(error));
  return WriteStep::failed;
}

QuicConnection::WriteStep QuicConnection::add_packet(PacketRun& run, std::size_t size,
                                                     ngtcp2_tstamp ts) {
  if (run.changes_path()) {
    // A packet for another path (a probe during migration) starts a run of
    // its own.
    const auto packet = run.copy_slot(size);
    if (!send_run(run, ts)) return WriteStep::blocked;
    run.place_first(packet);
  }
  run.add(size);
  if (!run.complete(size)) return WriteStep::more;
  if (!send_run(run, ts)) return WriteStep::blocked;
  return run.runs() >= kMaxRunsPerWrite ? WriteStep::done : WriteStep::more;
}

bool QuicConnection::send_run(PacketRun& run, ngtcp2_tstamp ts) {
  if (run.empty()) return true;
  const bool sent = send_packets(run.bytes(), run.slot_size(), run.path());
  stats_.packets_sent(run.packets());
  run.sent();
  // No pacing until the handshake is done: without an RTT sample the library
  // paces from its 333 ms initial estimate and would hold the viewer's second
  // flight back by tens of milliseconds.
  if (phase_ != Phase::handshaking) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  return sent;
}

bool QuicConnection::send_packets(base::ByteView packets, std::size_t segment_size,
                                  const ngtcp2_path& path) {
  const auto to = from_addr(path.remote);
  std::optional<asio::ip::address> from;
  if (path.local.addrlen > 0) from = from_addr(path.local).address();
  const std::size_t sent = endpoint_.send_run(packets, segment_size, to, from);
  if (sent == packets.size()) return true;
  stats_.socket_full();
  // The socket buffer is full: keep the rest and resume once writable.
  pending_packet_ = PendingPacket{base::to_bytes(packets.subspan(sent)), segment_size, to, from};
  endpoint_.block_writes();
  return false;
}

// ---------------------------------------------------------------------------
// Timers

void QuicConnection::arm_timer() {
  if (!live()) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // Re-arming costs a system call, and this runs after every write: keep a
  // timer that fires earlier than needed (the handler then finds nothing
  // due and arms again) and move it only to an earlier time.
  if (expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  const ngtcp2_tstamp now = now_ts();
  start_timer(nanoseconds(expiry > now ? expiry - now : 0), &QuicConnection::on_timer);
}

void QuicConnection::start_timer(std::chrono::nanoseconds delay, void (QuicConnection::*due)()) {
  timer_.expires_after(delay);
  // The endpoint stays alive while the wait is pending; the connection may
  // go meanwhile.
  timer_.async_wait(asio::bind_executor(
      endpoint_.strand(),
      [endpoint = endpoint_.shared_from_this(), weak = weak_from_this(), due](error_code ec) {
        if (ec) return;
        auto conn = weak.lock();
        if (!conn) return;
        EndpointCore::Locked guard(*endpoint);
        (conn.get()->*due)();
      }));
}

void QuicConnection::on_timer() {
  if (endpoint_.closed() || frozen_ || !live()) return;
  armed_expiry_ = UINT64_MAX;
  ngtcp2_conn_stat before;
  ngtcp2_conn_get_conn_stat(conn_, &before);
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv != 0) {
    fail(rv);
    return;
  }
  ngtcp2_conn_stat after;
  ngtcp2_conn_get_conn_stat(conn_, &after);
  if (after.pto_count > before.pto_count) stats_.probe_timeout();
  stats_.note_recovery(conn_);
  write();
}

TransportStats QuicConnection::stats_locked() const {
  return stats_.read(conn_, streams_);
}

// ---------------------------------------------------------------------------
// Ends

void QuicConnection::close_locked(std::uint64_t code, std::string_view reason) {
  if (!live()) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  enter_closing(error, "closed");
}

void QuicConnection::fail(int liberr) {
  if (liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // Nothing is sent: the peer is gone or never finished.
    end(liberr == NGTCP2_ERR_IDLE_CLOSE ? "timed out" : "handshake timed out");
    endpoint_.remove_connection(shared_from_this());
    return;
  }
  ngtcp2_connection_close_error error;
  std::string reason;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
    reason = "the cryptographic handshake failed: " +
             refusal_.value_or("TLS alert " + std::to_string(alert));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
    reason = ngtcp2_strerror(liberr);
  }
  enter_closing(error, std::move(reason));
}

void QuicConnection::enter_closing(const ngtcp2_connection_close_error& error, std::string reason) {
  if (!live()) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto& buffer = endpoint_.tx_buffer();
  const std::size_t size = std::max<std::size_t>(
      ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buffer.data(), size,
                                                    &error, now_ts());
  end(std::move(reason));
  phase_ = Phase::closing;
  if (n > 0 && !endpoint_.closed() && !frozen_) {
    close_packet_.assign(buffer.begin(), buffer.begin() + n);
    send_packets(close_packet_, close_packet_.size(), ps.path);
    pending_packet_.reset();
  }
  arm_removal();
}

void QuicConnection::enter_draining() {
  ngtcp2_connection_close_error error;
  ngtcp2_conn_get_connection_close_error(conn_, &error);
  end(peer_close_text(error));
  phase_ = Phase::draining;
  arm_removal();
}

void QuicConnection::end(std::string reason) {
  if (ended_) return;
  ended_ = std::move(reason);
  endpoint_.on_ended(*this);
  wake_waiters();
}

void QuicConnection::arm_removal() {
  const ngtcp2_duration pto = conn_ != nullptr ? ngtcp2_conn_get_pto(conn_) : 0;
  armed_expiry_ = UINT64_MAX;
  start_timer(nanoseconds(kClosingPtos * pto), &QuicConnection::on_removal_due);
}

void QuicConnection::on_removal_due() {
  endpoint_.remove_connection(shared_from_this());
}

std::vector<std::string> QuicConnection::retire() {
  end("closed");
  phase_ = Phase::closed;
  timer_.cancel();
  for (auto& [id, stream] : streams_)
    stream.tx = SendBuffer();
  return std::exchange(routes_, {});
}

}  // namespace zentra::transport::detail
