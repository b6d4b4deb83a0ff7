#include "transport/server_core.hpp"

#include <algorithm>
#include <array>

#include "base/random.hpp"
#include "transport/connection_callbacks.hpp"
#include "transport/connection_handle.hpp"
#include "transport/quic_clock.hpp"

namespace zentra::transport::detail {
namespace {

// The loopback interface carries 64 KiB datagrams (its MTU is 65536), so a
// peer on this machine gets packets of that size: a 1 MB frame is 16 packets
// instead of 700, and the per-packet work (crypto set-up, headers,
// acknowledgements, system calls) shrinks with them. Less the IPv6 and UDP
// headers.
constexpr std::size_t kLoopbackMaxPayload = 65536 - 40 - 8;
// Clients pad their first datagram to this size (RFC 9000, 14.1).
constexpr std::size_t kMinInitialDatagram = 1200;
// The smallest datagram we answer with a stateless reset, and the size of
// the reset itself: always shorter than what triggered it, so two endpoints
// cannot keep resetting each other.
constexpr std::size_t kMinResetTrigger =
    1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1 + kCidLength;
constexpr std::size_t kMaxResetRandom = 40;
constexpr std::uint64_t kMaxPeerBidiStreams = 16;

}  // namespace

ServerCore::ServerCore(const asio::any_io_executor& executor, std::unique_ptr<TlsContext> tls,
                       const TransportConfig& config)
    : EndpointCore(executor, std::move(tls), config) {
  // Filled in place: a random temporary would leave an unwiped copy.
  base::fill_random(token_secret_.span());
}

std::size_t ServerCore::pending_handshakes() const {
  Locked guard(*this);
  return handshakes_.size();
}

// ---------------------------------------------------------------------------
// Strangers

void ServerCore::on_foreign_version(const ngtcp2_version_cid& vc, std::size_t size,
                                    const platform::UdpEndpoint& remote,
                                    const std::optional<asio::ip::address>& local) {
  if (size < kMinInitialDatagram) return;
  const std::array<std::uint32_t, 1> versions = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused;
  base::fill_random({&unused, 1});
  auto& buffer = tx_buffer();
  const auto n = ngtcp2_pkt_write_version_negotiation(buffer.data(), buffer.size(), unused, vc.scid,
                                                      vc.scidlen, vc.dcid, vc.dcidlen,
                                                      versions.data(), versions.size());
  if (n > 0) send_raw({buffer.data(), static_cast<std::size_t>(n)}, remote, local);
}

void ServerCore::on_unrouted(const ngtcp2_version_cid& vc, base::ByteView data,
                             const platform::UdpEndpoint& remote,
                             const std::optional<asio::ip::address>& local) {
  constexpr std::uint8_t kLongHeaderBit = 0x80;
  if (data[0] & kLongHeaderBit) {
    if (auto conn = accept_new(data, remote, local)) conn->read_packet(data, remote, local);
    return;
  }
  send_stateless_reset({vc.dcid, vc.dcidlen}, data.size(), remote, local);
}

// ---------------------------------------------------------------------------
// Handshakes

std::shared_ptr<QuicConnection> ServerCore::accept_new(
    base::ByteView data, const platform::UdpEndpoint& remote,
    const std::optional<asio::ip::address>& local) {
  if (closed() || data.size() < kMinInitialDatagram) return nullptr;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return nullptr;
  // Handshakes progress independently of each other and of the accept loop.
  // Anyone can send Initials from forged addresses: past a few handshakes,
  // or past a few from its address, a client must prove its address
  // (Retry), and a full table makes room as `make_room` says.
  const auto source = remote.address();
  std::optional<ngtcp2_cid> original;
  const bool has_token = hd.token.len > 0;
  if (has_token) {
    original = check_retry_token(hd, remote);
    // A forged, expired or foreign token: the client may not be retried
    // twice, so its attempt ends here.
    if (!original) return nullptr;
  } else if (handshakes_.size() >= config().retry_threshold ||
             handshakes_from(source) >= config().max_handshakes_per_source) {
    // A full address is answered too, never silently dropped: a viewer
    // behind it (a shared NAT, this machine) gets its chance to prove the
    // address and take a slot.
    send_retry(hd, remote, local);
    return nullptr;
  }
  if (handshakes_.size() >= config().max_pending_handshakes &&
      !make_room(source, original.has_value())) {
    return nullptr;
  }

  auto conn = new_connection(remote, local);
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  base::fill_random({scid.data, scid.datalen});
  ngtcp2_settings settings;
  fill_settings(settings);
  if (remote.address().is_loopback()) {
    // Only the host's side: what it sends (video) is what the size is for,
    // while a client's first datagram is padded to this size, and the
    // viewer's acknowledgements gain nothing from it.
    settings.max_tx_udp_payload_size = kLoopbackMaxPayload;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  ngtcp2_transport_params params;
  fill_params(params);
  params.initial_max_streams_bidi = kMaxPeerBidiStreams;
  params.original_dcid = original.value_or(hd.dcid);
  if (original) {
    // The id the client used after our Retry, which it checks.
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    // A validated address lifts the anti-amplification limit.
    settings.token = hd.token;
  }
  params.stateless_reset_token_present = 1;
  // These fail only when the host itself is broken (memory, TLS set-up): the
  // accept loop hears of it, as nothing else would.
  if (!make_reset_token(params.stateless_reset_token, scid)) {
    push_accept(TransportError::quic_setup("cannot make a stateless reset token"));
    return nullptr;
  }
  auto callbacks = connection_callbacks();
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  if (const int rv = conn->start_server(hd.scid, scid, hd.version, callbacks, settings, params);
      rv != 0) {
    push_accept(TransportError::quic_setup(ngtcp2_strerror(rv)));
    return nullptr;
  }
  if (auto attached = conn->attach_tls(tls()); !attached) {
    push_accept(TransportError::tls(attached.error()));
    return nullptr;
  }
  conn->route({hd.dcid.data, hd.dcid.datalen});
  conn->route({scid.data, scid.datalen});
  add_connection(conn);
  handshakes_.push_back({conn, source, original.has_value()});
  ++handshakes_per_source_[source];
  return conn;
}

std::optional<ngtcp2_cid> ServerCore::check_retry_token(const ngtcp2_pkt_hd& hd,
                                                        const platform::UdpEndpoint& remote) const {
  if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return std::nullopt;
  ngtcp2_cid original;
  if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, token_secret_.data(),
                                       token_secret_.size(), hd.version, remote.data(),
                                       static_cast<ngtcp2_socklen>(remote.size()), &hd.dcid,
                                       to_ns(config().retry_token_lifetime), now_ts()) != 0) {
    return std::nullopt;
  }
  return original;
}

void ServerCore::send_retry(const ngtcp2_pkt_hd& hd, const platform::UdpEndpoint& remote,
                            const std::optional<asio::ip::address>& local) {
  // Nothing is kept: the token carries all the next Initial needs.
  ngtcp2_cid retry_scid;
  retry_scid.datalen = kCidLength;
  base::fill_random({retry_scid.data, retry_scid.datalen});
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const auto token_length = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret_.data(), token_secret_.size(), hd.version, remote.data(),
      static_cast<ngtcp2_socklen>(remote.size()), &retry_scid, &hd.dcid, now_ts());
  if (token_length < 0) return;
  auto& buffer = tx_buffer();
  const auto n =
      ngtcp2_crypto_write_retry(buffer.data(), buffer.size(), hd.version, &hd.scid, &retry_scid,
                                &hd.dcid, token.data(), static_cast<std::size_t>(token_length));
  if (n > 0) send_raw({buffer.data(), static_cast<std::size_t>(n)}, remote, local);
}

std::size_t ServerCore::handshakes_from(const asio::ip::address& source) const {
  const auto it = handshakes_per_source_.find(source);
  return it == handshakes_per_source_.end() ? 0 : it->second;
}

bool ServerCore::make_room(const asio::ip::address& source, bool proved) {
  // An unproved newcomer may only push out another unproved handshake, the
  // oldest: its address may be forged as well.
  const auto unproved = [](const Handshake& h) { return !h.address_validated; };
  if (!proved) return evict_oldest(unproved);
  // A client that proved its address takes a slot from the address that
  // holds the most handshakes (its own on a tie), that address's unproved
  // ones first. So whoever floods with handshakes it leaves half-open (Retry
  // completed or not) pushes out only its own, and a viewer sharing the
  // flooder's address has as many of the flooder's arrivals to finish in as
  // the table has slots.
  std::size_t most = 0;
  for (const auto& [address, count] : handshakes_per_source_)
    most = std::max(most, count);
  const auto victim_source = [&](const Handshake& h) {
    if (handshakes_from(source) == most) return h.source == source;
    return handshakes_from(h.source) == most;
  };
  return evict_oldest([&](const Handshake& h) { return victim_source(h) && unproved(h); }) ||
         evict_oldest(victim_source);
}

bool ServerCore::evict_oldest(const std::function<bool(const Handshake&)>& eligible) {
  // The table keeps arrival order, so the first match is the oldest.
  const auto it = std::find_if(handshakes_.begin(), handshakes_.end(), eligible);
  if (it == handshakes_.end()) return false;
  const auto victim = it->conn;
  // Pushed out before its client finished: it is dropped unreported.
  victim->forget_heard();
  remove_connection(victim);
  return true;
}

void ServerCore::send_stateless_reset(base::ByteView dcid, std::size_t incoming_size,
                                      const platform::UdpEndpoint& remote,
                                      const std::optional<asio::ip::address>& local) {
  if (incoming_size < kMinResetTrigger || dcid.size() != kCidLength) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (!make_reset_token(token.data(), cid)) return;
  const std::size_t random_len =
      std::min(kMaxResetRandom, incoming_size - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  std::array<std::uint8_t, kMaxResetRandom> random;
  base::fill_random({random.data(), random_len});
  auto& buffer = tx_buffer();
  const auto n = ngtcp2_pkt_write_stateless_reset(buffer.data(), buffer.size(), token.data(),
                                                  random.data(), random_len);
  if (n > 0) send_raw({buffer.data(), static_cast<std::size_t>(n)}, remote, local);
}

void ServerCore::on_packet_read(const std::shared_ptr<QuicConnection>& conn) {
  if (conn->handshake_completed() && holds_handshake_slot(*conn)) admit(conn);
}

bool ServerCore::holds_handshake_slot(const QuicConnection& conn) const {
  return std::any_of(handshakes_.begin(), handshakes_.end(),
                     [&](const Handshake& h) { return h.conn.get() == &conn; });
}

bool ServerCore::release_handshake_slot(const QuicConnection& conn) {
  const auto it = std::find_if(handshakes_.begin(), handshakes_.end(),
                               [&](const Handshake& h) { return h.conn.get() == &conn; });
  if (it == handshakes_.end()) return false;
  if (auto count = handshakes_per_source_.find(it->source);
      count != handshakes_per_source_.end() && --count->second == 0) {
    handshakes_per_source_.erase(count);
  }
  handshakes_.erase(it);
  return true;
}

void ServerCore::on_ended(QuicConnection& conn) {
  // A connection ends either while it holds a slot or after its admission;
  // only the first kind is the accept loop's news.
  if (release_handshake_slot(conn) && conn.heard()) {
    push_accept(TransportError::connection(*conn.ended()));
  }
}

// ---------------------------------------------------------------------------
// Admission

void ServerCore::admit(const std::shared_ptr<QuicConnection>& conn) {
  release_handshake_slot(*conn);
  conn->establish();
  if (accept_queue_.size() >= config().accept_backlog) {
    conn->close_locked(0, "busy");
    return;
  }
  push_accept(conn);
}

void ServerCore::push_accept(AcceptItem item) {
  if (closed()) return;
  if (std::holds_alternative<TransportError>(item) &&
      accept_queue_.size() >= config().accept_backlog) {
    return;
  }
  accept_queue_.push_back(std::move(item));
  wake_later(accept_wakers_);
}

std::optional<ServerEndpoint::AcceptOutput> ServerCore::poll_accept() {
  using Output = ServerEndpoint::AcceptOutput;
  Locked guard(*this);
  if (!accept_queue_.empty()) {
    auto item = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    if (auto* error = std::get_if<TransportError>(&item)) {
      return Output(std::unexpected(std::move(*error)));
    }
    auto conn = std::get<std::shared_ptr<QuicConnection>>(std::move(item));
    if (conn->ended()) return Output(std::unexpected(TransportError::connection(*conn->ended())));
    auto identity = conn->peer_identity();
    if (!identity) {
      conn->close_locked(0, {});
      return Output(std::unexpected(identity.error()));
    }
    Connected connected{Connection(std::make_shared<ConnHandle>(shared_from_this(), conn)),
                        identity->first, identity->second};
    return Output(std::move(connected));
  }
  if (closed()) return Output(std::nullopt);
  return std::nullopt;
}

void ServerCore::arm_accept(const runtime::WakerPtr& waker) {
  Locked guard(*this);
  accept_wakers_.add(waker);
}

void ServerCore::on_closed() {
  accept_queue_.clear();
  wake_later(accept_wakers_);
}

}  // namespace zentra::transport::detail
