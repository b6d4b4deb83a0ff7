#include "transport/quic_core.hpp"

#include <boost/asio/bind_executor.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "base/random.hpp"
#include "session/channel_binding.hpp"
#include "transport/viewer_verifier.hpp"

namespace zentra::transport::detail {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// One connection-id length for every id this endpoint issues, so a short
// header packet can be routed before it is decrypted.
constexpr std::size_t kCidLength = 18;
constexpr std::size_t kDatagramBufferSize = 65536;
constexpr std::size_t kDatagramsPerWake = 64;
// The loopback interface carries 64 KiB datagrams (its MTU is 65536), so a
// peer on this machine gets packets of that size: a 1 MB frame is 16 packets
// instead of 700, and the per-packet work (crypto set-up, headers,
// acknowledgements, system calls) shrinks with them. Less the IPv6 and UDP
// headers.
constexpr std::size_t kLoopbackMaxPayload = 65536 - 40 - 8;
constexpr int kSocketBufferSize = 4 * 1024 * 1024;
// One write pass sends at most this many runs of packets (each up to the
// library's send quantum, one system call) before other work gets a turn.
constexpr std::size_t kMaxRunsPerWrite = 8;
// A segmented send is one UDP datagram to the kernel: a run stays below the
// 64 KiB such a datagram can carry, headers included.
constexpr std::size_t kMaxRunBytes = 65000;
constexpr std::size_t kMaxStreamVecs = 16;
// Clients pad their first datagram to this size (RFC 9000, 14.1).
constexpr std::size_t kMinInitialDatagram = 1200;
// The smallest datagram we answer with a stateless reset, and the size of
// the reset itself: always shorter than what triggered it, so two endpoints
// cannot keep resetting each other.
constexpr std::size_t kMinResetTrigger =
    1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1 + kCidLength;
constexpr std::size_t kMaxResetRandom = 40;
// Receive credit: what a peer may send before we read. Auto-tuned up to the
// maxima so that an 8 MiB frame flows at loopback speed.
constexpr std::uint64_t kStreamWindow = 1024 * 1024;
constexpr std::uint64_t kConnectionWindow = 4 * 1024 * 1024;
constexpr std::uint64_t kMaxStreamWindow = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxConnectionWindow = 24 * 1024 * 1024;
constexpr std::uint64_t kMaxPeerBidiStreams = 16;
constexpr std::uint64_t kActiveConnectionIdLimit = 4;
// A closed connection keeps answering (or ignoring) late packets this many
// probe timeouts before it is forgotten.
constexpr std::uint64_t kClosingPtos = 3;
constexpr std::uint64_t kCryptoErrorBase = 0x100;
constexpr std::uint64_t kCryptoErrorMask = 0xff00;

std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

ConnCore& core_of(void* user_data) {
  return *static_cast<ConnCore*>(user_data);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return core_of(ref->user_data).conn;
}

platform::UdpEndpoint from_addr(const ngtcp2_addr& addr) {
  platform::UdpEndpoint out;
  std::memcpy(out.data(), addr.addr, addr.addrlen);
  out.resize(addr.addrlen);
  return out;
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
int extend_local_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  return core_of(ud).endpoint.on_extend_local_streams(core_of(ud));
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.extend_max_local_streams_bidi = extend_local_streams_cb;
  }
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

ngtcp2_duration to_ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(duration_cast<nanoseconds>(d).count());
}

std::string error_code_text(std::uint64_t code) {
  return "error code " + std::to_string(code);
}

}  // namespace

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// ---------------------------------------------------------------------------
// Lock and wake-ups

struct EndpointCore::Locked {
  explicit Locked(const EndpointCore& e) : core(const_cast<EndpointCore&>(e)), lock(core.mutex_) {}
  ~Locked() {
    auto wakes = std::move(core.pending_wakes_);
    core.pending_wakes_.clear();
    lock.unlock();
    runtime::WakerList::wake(wakes);
  }
  EndpointCore& core;
  std::unique_lock<std::mutex> lock;
};

void EndpointCore::wake_connection(ConnCore& conn) {
  auto wakers = conn.wakers.collect();
  pending_wakes_.insert(pending_wakes_.end(), wakers.begin(), wakers.end());
}

ConnCore::ConnCore(EndpointCore& owner, bool is_server) : endpoint(owner), server(is_server) {
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
}

ConnCore::~ConnCore() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (tls != nullptr) gnutls_deinit(tls);
}

ConnHandle::~ConnHandle() {
  endpoint->close_connection(conn, 0, {});
  if (owns_endpoint) endpoint->close(0, {});
}

void arm_connection(const ConnHandle& handle, const runtime::WakerPtr& waker) {
  handle.endpoint->arm_connection(*handle.conn, waker);
}

// ---------------------------------------------------------------------------
// Endpoint life

EndpointCore::EndpointCore(const asio::any_io_executor& executor, std::unique_ptr<TlsContext> tls,
                           const TransportConfig& config)
    : strand_(asio::make_strand(executor)),
      socket_(strand_),
      tls_(std::move(tls)),
      config_(config),
      rx_buffer_(kDatagramBufferSize),
      tx_buffer_(kDatagramBufferSize) {
  // Filled in place: a random temporary would leave an unwiped copy.
  base::fill_random(reset_secret_.span());
  base::fill_random(token_secret_.span());
}

EndpointCore::~EndpointCore() = default;

std::expected<void, TransportError> EndpointCore::open(const platform::UdpEndpoint& address) {
  Locked guard(*this);
  error_code ec;
  socket_.open(address.protocol(), ec);
  if (!ec) socket_.bind(address, ec);
  if (!ec) ec = platform::enable_packet_info(socket_);
  if (!ec) {
    // Optional: without it each read brings one datagram.
    platform::enable_receive_coalescing(socket_);
    // Bigger kernel buffers absorb bursts that would otherwise be dropped and
    // read as congestion; the kernel caps them at its own maximum.
    error_code ignored;
    socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBufferSize), ignored);
    socket_.set_option(asio::socket_base::send_buffer_size(kSocketBufferSize), ignored);
  }
  if (!ec) bound_ = socket_.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    socket_.close(ignored);
    return std::unexpected(TransportError::io(ec));
  }
  arm_read();
  return {};
}

std::expected<platform::UdpEndpoint, TransportError> EndpointCore::local_address() const {
  Locked guard(*this);
  error_code ec;
  auto address = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(TransportError::io(ec));
  return address;
}

void EndpointCore::close(std::uint64_t code, std::string_view reason) {
  Locked guard(*this);
  if (closed_) return;
  const auto connections = connections_;
  for (const auto& conn : connections)
    close_locked(conn, code, reason);
  closed_ = true;
  for (const auto& conn : connections)
    remove_connection(conn);
  accept_queue_.clear();
  error_code ignored;
  socket_.close(ignored);
  auto wakers = accept_wakers_.collect();
  pending_wakes_.insert(pending_wakes_.end(), wakers.begin(), wakers.end());
}

std::size_t EndpointCore::pending_handshakes() const {
  Locked guard(*this);
  return handshaking_;
}

// ---------------------------------------------------------------------------
// Receiving

void EndpointCore::arm_read() {
  socket_.async_wait(asio::socket_base::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
                       if (!ec) self->on_readable();
                     }));
}

void EndpointCore::on_readable() {
  Locked guard(*this);
  if (closed_) return;
  for (std::size_t i = 0; i < kDatagramsPerWake; ++i) {
    auto got = platform::receive_datagram(socket_, rx_buffer_);
    if (!got) {
      if (got.error() == asio::error::would_block) break;
      continue;  // a truncated or failed datagram: drop it, keep reading
    }
    std::optional<asio::ip::address> local;
    if (!got->local.is_unspecified()) local = got->local;
    const std::size_t step = got->segment_size != 0 ? got->segment_size : got->size;
    for (std::size_t at = 0; at < got->size; at += step) {
      const std::size_t length = std::min(step, got->size - at);
      handle_datagram({rx_buffer_.data() + at, length}, got->remote, local);
      if (closed_) return;
    }
    // Answer each read at once: acknowledgements leave while the sender
    // still has window, and a sender's acknowledged window refills sooner.
    flush_touched();
  }
  arm_read();
}

void EndpointCore::flush_touched() {
  auto touched = std::move(touched_);
  touched_.clear();
  for (const auto& conn : touched) {
    conn->touched = false;
    write_connection(conn);
  }
}

void EndpointCore::inject(base::ByteView datagram, const platform::UdpEndpoint& from) {
  Locked guard(*this);
  if (closed_) return;
  handle_datagram(datagram, from, std::nullopt);
  flush_touched();
}

void EndpointCore::touch(const std::shared_ptr<ConnCore>& conn) {
  if (conn->touched) return;
  conn->touched = true;
  touched_.push_back(conn);
}

void EndpointCore::handle_datagram(base::ByteView data, const platform::UdpEndpoint& remote,
                                   const std::optional<asio::ip::address>& local) {
  // The library asserts on an empty packet; anyone can send one.
  if (data.empty()) return;
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (tls_->is_server() && data.size() >= kMinInitialDatagram) {
      send_version_negotiation(vc, remote, local);
    }
    return;
  }
  if (rv != 0) return;
  if (auto it = routes_.find(cid_key(vc.dcid, vc.dcidlen)); it != routes_.end()) {
    read_packet(it->second, data, remote, local);
    return;
  }
  if (!tls_->is_server()) return;
  constexpr std::uint8_t kLongHeaderBit = 0x80;
  if (data[0] & kLongHeaderBit) {
    if (auto conn = accept_new(data, remote, local)) read_packet(conn, data, remote, local);
    return;
  }
  send_stateless_reset({vc.dcid, vc.dcidlen}, data.size(), remote, local);
}

std::shared_ptr<ConnCore> EndpointCore::new_connection(
    bool server, const platform::UdpEndpoint& remote,
    const std::optional<asio::ip::address>& local) {
  auto conn = std::make_shared<ConnCore>(*this, server);
  conn->remote = remote;
  const platform::UdpEndpoint local_ep(local.value_or(bound_.address()), bound_.port());
  ngtcp2_path_storage_init(&conn->path, const_cast<sockaddr*>(local_ep.data()),
                           static_cast<ngtcp2_socklen>(local_ep.size()),
                           const_cast<sockaddr*>(remote.data()),
                           static_cast<ngtcp2_socklen>(remote.size()), nullptr);
  conn->timer = std::make_unique<asio::steady_timer>(strand_);
  return conn;
}

void EndpointCore::fill_settings(ngtcp2_settings& settings,
                                 const platform::UdpEndpoint& remote) const {
  ngtcp2_settings_default(&settings);
  // Only the host's side: what it sends (video) is what the size is for,
  // while a client's first datagram is padded to this size, and the
  // viewer's acknowledgements gain nothing from it.
  if (tls_->is_server() && remote.address().is_loopback()) {
    settings.max_tx_udp_payload_size = kLoopbackMaxPayload;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
  settings.initial_ts = now_ts();
  // CUBIC. Measured against BBR with the session benchmark (60 fps, a
  // 300 KB keyframe a second): on loopback and across a 60 ms RTT, 0.5% loss
  // link both kept a keyframe's worth of window and gave the same latency,
  // so the standard loss-based controller stays.
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_window = kMaxConnectionWindow;
  settings.max_stream_window = kMaxStreamWindow;
  settings.handshake_timeout = to_ns(config_.handshake_timeout);
}

void EndpointCore::fill_params(ngtcp2_transport_params& params) const {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = tls_->is_server() ? kMaxPeerBidiStreams : 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(config_.max_idle_timeout);
  params.active_connection_id_limit = kActiveConnectionIdLimit;
}

std::expected<void, std::string> EndpointCore::attach_tls(ConnCore& conn) {
  auto session = tls_->new_session(&conn.conn_ref);
  if (!session) return std::unexpected(session.error());
  conn.tls = *session;
  ngtcp2_conn_set_tls_native_handle(conn.conn, conn.tls);
  return {};
}

void EndpointCore::register_cid(const std::shared_ptr<ConnCore>& conn, base::ByteView cid) {
  auto key = cid_key(cid.data(), cid.size());
  routes_[key] = conn;
  conn->cids.push_back(std::move(key));
}

std::shared_ptr<ConnCore> EndpointCore::accept_new(base::ByteView data,
                                                   const platform::UdpEndpoint& remote,
                                                   const std::optional<asio::ip::address>& local) {
  if (closed_ || data.size() < kMinInitialDatagram) return nullptr;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return nullptr;
  // Handshakes progress independently of each other and of the accept loop.
  // Anyone can send Initials from forged addresses: past a few handshakes a
  // client must prove its address (Retry), one address holds only a few
  // slots, and a full table makes room by dropping an unproved handshake.
  std::optional<ngtcp2_cid> original;
  const bool has_token = hd.token.len > 0;
  if (has_token) {
    original = check_retry_token(hd, remote);
    // A forged, expired or foreign token: the client may not be retried
    // twice, so its attempt ends here.
    if (!original) return nullptr;
  } else if (handshaking_ >= config_.retry_threshold) {
    send_retry(hd, remote, local);
    return nullptr;
  }
  const auto source = remote.address();
  if (auto it = handshakes_per_source_.find(source);
      it != handshakes_per_source_.end() && it->second >= config_.max_handshakes_per_source) {
    return nullptr;
  }
  if (handshaking_ >= config_.max_pending_handshakes && !evict_unvalidated_handshake()) {
    return nullptr;
  }

  auto conn = new_connection(true, remote, local);
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  base::fill_random({scid.data, scid.datalen});
  ngtcp2_settings settings;
  fill_settings(settings, remote);
  ngtcp2_transport_params params;
  fill_params(params);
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
  if (ngtcp2_crypto_generate_stateless_reset_token(
          params.stateless_reset_token, reset_secret_.data(), reset_secret_.size(), &scid) != 0) {
    push_accept(TransportError::quic_setup("cannot make a stateless reset token"));
    return nullptr;
  }
  const auto callbacks = make_callbacks(true);
  if (const int rv = ngtcp2_conn_server_new(&conn->conn, &hd.scid, &scid, &conn->path.path,
                                            hd.version, &callbacks, &settings, &params, nullptr,
                                            conn.get());
      rv != 0) {
    push_accept(TransportError::quic_setup(ngtcp2_strerror(rv)));
    return nullptr;
  }
  if (auto attached = attach_tls(*conn); !attached) {
    push_accept(TransportError::tls(attached.error()));
    return nullptr;
  }
  register_cid(conn, {hd.dcid.data, hd.dcid.datalen});
  register_cid(conn, {scid.data, scid.datalen});
  connections_.push_back(conn);
  conn->counted_as_handshaking = true;
  ++handshaking_;
  conn->source = source;
  ++handshakes_per_source_[source];
  conn->address_validated = original.has_value();
  return conn;
}

std::optional<ngtcp2_cid> EndpointCore::check_retry_token(
    const ngtcp2_pkt_hd& hd, const platform::UdpEndpoint& remote) const {
  if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return std::nullopt;
  ngtcp2_cid original;
  if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len,
                                       token_secret_.data(), token_secret_.size(), hd.version,
                                       remote.data(), static_cast<ngtcp2_socklen>(remote.size()),
                                       &hd.dcid, to_ns(config_.retry_token_lifetime),
                                       now_ts()) != 0) {
    return std::nullopt;
  }
  return original;
}

void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const platform::UdpEndpoint& remote,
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
  const auto n = ngtcp2_crypto_write_retry(tx_buffer_.data(), tx_buffer_.size(), hd.version,
                                           &hd.scid, &retry_scid, &hd.dcid, token.data(),
                                           static_cast<std::size_t>(token_length));
  if (n > 0) send_raw({tx_buffer_.data(), static_cast<std::size_t>(n)}, remote, local);
}

bool EndpointCore::evict_unvalidated_handshake() {
  // connections_ keeps arrival order: the first match is the oldest.
  const auto it = std::find_if(connections_.begin(), connections_.end(), [](const auto& conn) {
    return conn->server && conn->counted_as_handshaking && !conn->address_validated;
  });
  if (it == connections_.end()) return false;
  const auto victim = *it;
  // Its client never proved its address: it is dropped unreported.
  victim->heard = false;
  remove_connection(victim);
  return true;
}

void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc,
                                            const platform::UdpEndpoint& remote,
                                            const std::optional<asio::ip::address>& local) {
  const std::array<std::uint32_t, 1> versions = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused;
  base::fill_random({&unused, 1});
  const auto n = ngtcp2_pkt_write_version_negotiation(tx_buffer_.data(), tx_buffer_.size(), unused,
                                                      vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                      versions.data(), versions.size());
  if (n > 0) send_raw({tx_buffer_.data(), static_cast<std::size_t>(n)}, remote, local);
}

void EndpointCore::send_stateless_reset(base::ByteView dcid, std::size_t incoming_size,
                                        const platform::UdpEndpoint& remote,
                                        const std::optional<asio::ip::address>& local) {
  if (incoming_size < kMinResetTrigger || dcid.size() != kCidLength) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret_.data(),
                                                   reset_secret_.size(), &cid) != 0) {
    return;
  }
  const std::size_t random_len =
      std::min(kMaxResetRandom, incoming_size - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  std::array<std::uint8_t, kMaxResetRandom> random;
  base::fill_random({random.data(), random_len});
  const auto n = ngtcp2_pkt_write_stateless_reset(tx_buffer_.data(), tx_buffer_.size(),
                                                  token.data(), random.data(), random_len);
  if (n > 0) send_raw({tx_buffer_.data(), static_cast<std::size_t>(n)}, remote, local);
}

void EndpointCore::read_packet(const std::shared_ptr<ConnCore>& conn, base::ByteView data,
                               const platform::UdpEndpoint& remote,
                               const std::optional<asio::ip::address>& local) {
  if (conn->frozen) return;
  if (conn->phase == Phase::closing) {
    // Repeat our close for a peer that has not seen it yet.
    if (!conn->close_packet.empty()) send_raw(conn->close_packet, remote, local);
    return;
  }
  if (conn->phase != Phase::handshaking && conn->phase != Phase::established) return;

  const platform::UdpEndpoint local_ep(local.value_or(bound_.address()), bound_.port());
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local_ep.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local_ep.size());
  if (!conn->server) {
    // A client has one path, recorded with the address it bound (maybe the
    // unspecified one); the concrete address a datagram names would look
    // like a new path, whose packets a client ignores.
    path.local = conn->path.path.local;
  }
  path.remote.addr = const_cast<sockaddr*>(remote.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn->conn, &path, &info, data.data(), data.size(), now_ts());
  // The library drops a connection whose first Initial it cannot decrypt.
  if (rv != NGTCP2_ERR_DROP_CONN) conn->heard = true;
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      enter_draining(conn);
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      end_connection(*conn, "connection dropped");
      remove_connection(conn);
    } else {
      fail_connection(conn, rv);
    }
    return;
  }
  ++conn->counters.packets_received;
  note_recovery(*conn);
  if (conn->server && conn->handshake_completed && !conn->admitted) admit(conn);
  touch(conn);
}

// ---------------------------------------------------------------------------
// Sending

bool EndpointCore::send_raw(base::ByteView packet, const platform::UdpEndpoint& to,
                            const std::optional<asio::ip::address>& from) {
  const auto ec = platform::send_datagram(socket_, packet, to, from);
  return ec != asio::error::would_block;
}

std::size_t EndpointCore::send_run(base::ByteView packets, std::size_t segment_size,
                                   const platform::UdpEndpoint& to,
                                   const std::optional<asio::ip::address>& from) {
  if (segmented_sends_ && packets.size() > segment_size) {
    const auto ec = platform::send_segmented(socket_, packets, segment_size, to, from);
    if (ec == asio::error::would_block) return 0;
    // Any other failure drops the run like a lost packet; recovery resends.
    if (ec != asio::error::operation_not_supported) return packets.size();
    segmented_sends_ = false;
  }
  std::size_t sent = 0;
  while (sent < packets.size()) {
    const std::size_t length = std::min(segment_size, packets.size() - sent);
    if (!send_raw(packets.subspan(sent, length), to, from)) break;
    sent += length;
  }
  return sent;
}

bool EndpointCore::send_packets(ConnCore& conn, base::ByteView packets, std::size_t segment_size,
                                const ngtcp2_path& path) {
  const auto to = from_addr(path.remote);
  std::optional<asio::ip::address> from;
  if (path.local.addrlen > 0) from = from_addr(path.local).address();
  const std::size_t sent = send_run(packets, segment_size, to, from);
  if (sent == packets.size()) return true;
  ++conn.counters.socket_full;
  // The socket buffer is full: keep the rest and resume once writable.
  conn.pending_packet =
      PendingPacket{base::to_bytes(packets.subspan(sent)), segment_size, to, from};
  block_writes();
  return false;
}

// One wait for the socket to become writable, however many connections found
// it full; the wake-up then serves them all (on_writable).
void EndpointCore::block_writes() {
  if (write_blocked_) return;
  write_blocked_ = true;
  socket_.async_wait(asio::socket_base::wait_write,
                     asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
                       if (!ec) self->on_writable();
                     }));
}

void EndpointCore::on_writable() {
  Locked guard(*this);
  if (closed_) return;
  write_blocked_ = false;
  const auto connections = connections_;
  for (const auto& conn : connections)
    write_connection(conn);
}

void EndpointCore::write_connection(const std::shared_ptr<ConnCore>& conn) {
  if (conn->frozen || closed_) return;
  if (conn->phase != Phase::handshaking && conn->phase != Phase::established) return;
  // While the socket is full, nothing is tried: the writable wake-up comes.
  if (write_blocked_) return;
  if (conn->pending_packet) {
    auto& pending = *conn->pending_packet;
    const std::size_t segment =
        pending.segment_size != 0 ? pending.segment_size : pending.bytes.size();
    const std::size_t sent = send_run(pending.bytes, segment, pending.to, pending.from);
    if (sent < pending.bytes.size()) {
      pending.bytes.erase(pending.bytes.begin(),
                          pending.bytes.begin() + static_cast<std::ptrdiff_t>(sent));
      block_writes();
      return;
    }
    conn->pending_packet.reset();
  }

  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn->conn);
  const std::size_t quantum =
      std::min({ngtcp2_conn_get_send_quantum(conn->conn), kMaxRunBytes, tx_buffer_.size()});
  // Packets of one run go out in one system call; the library's pacing
  // decides between runs whether the next may leave now.
  const std::size_t run_limit =
      std::clamp<std::size_t>(quantum / max_payload, 1, platform::kMaxSegments);
  std::vector<std::int64_t> skipped;  // streams that made no progress in this call
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage run_path;
  ngtcp2_path_storage_zero(&run_path);
  std::size_t run_bytes = 0;
  std::size_t run_packets = 0;
  std::size_t runs = 0;
  bool blocked = false;
  // Sends the run collected so far. No pacing until the handshake is done:
  // without an RTT sample the library paces from its 333 ms initial estimate
  // and would hold the viewer's second flight back by tens of milliseconds.
  auto flush = [&] {
    if (run_packets == 0) return true;
    const bool sent =
        send_packets(*conn, {tx_buffer_.data(), run_bytes}, max_payload, run_path.path);
    conn->counters.packets_sent += run_packets;
    run_bytes = 0;
    run_packets = 0;
    ++runs;
    if (conn->phase != Phase::handshaking) ngtcp2_conn_update_pkt_tx_time(conn->conn, ts);
    return sent;
  };
  for (;;) {
    StreamState* stream = nullptr;
    std::int64_t id = -1;
    for (auto& [sid, st] : conn->streams) {
      const bool has_data = st.tx.unsent_size() > 0 || (st.fin_requested && !st.fin_sent);
      if (has_data && !st.tx_blocked && !st.tx_error && !st.closed &&
          std::find(skipped.begin(), skipped.end(), sid) == skipped.end()) {
        stream = &st;
        id = sid;
        break;
      }
    }
    std::array<base::ByteView, kMaxStreamVecs> views;
    std::array<ngtcp2_vec, kMaxStreamVecs> vecs;
    std::size_t count = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream != nullptr) {
      count = stream->tx.unsent(views);
      std::size_t total = 0;
      for (std::size_t i = 0; i < count; ++i) {
        vecs[i] = {const_cast<std::uint8_t*>(views[i].data()), views[i].size()};
        total += views[i].size();
      }
      if (stream->fin_requested && total == stream->tx.unsent_size())
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    const auto n =
        ngtcp2_conn_writev_stream(conn->conn, &ps.path, nullptr, tx_buffer_.data() + run_bytes,
                                  max_payload, &accepted, flags, id, vecs.data(), count, ts);
    auto consume = [&] {
      if (stream == nullptr) return;
      if (accepted > 0) stream->tx.mark_sent(static_cast<std::size_t>(accepted));
      if (accepted >= 0 && (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) &&
          stream->tx.unsent_size() == 0) {
        stream->fin_sent = true;
        stream->fin_with_data = accepted > 0;
      }
      if (accepted <= 0 && !stream->fin_sent) skipped.push_back(id);
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        consume();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && stream != nullptr) {
        stream->tx_blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) &&
          stream != nullptr) {
        // The library shuts the send side when the peer sends STOP_SENDING.
        if (!stream->tx_error) stream->tx_error = "stopped by peer";
        continue;
      }
      fail_connection(conn, static_cast<int>(n));
      return;
    }
    consume();
    if (n == 0) {
      if (stream != nullptr) note_write_stop(*conn);
      break;
    }
    const auto size = static_cast<std::size_t>(n);
    if (run_packets > 0 && !ngtcp2_path_eq(&run_path.path, &ps.path)) {
      // A packet for another path (a probe during migration) starts a run
      // of its own.
      const auto run_end = static_cast<std::ptrdiff_t>(run_bytes);
      base::Bytes packet(tx_buffer_.begin() + run_end, tx_buffer_.begin() + run_end + n);
      if (!flush()) {
        blocked = true;
        break;
      }
      std::copy(packet.begin(), packet.end(), tx_buffer_.begin());
    }
    if (run_packets == 0) ngtcp2_path_copy(&run_path.path, &ps.path);
    run_bytes += size;
    ++run_packets;
    // Every packet of a run but the last has the full size.
    if (size < max_payload || run_packets >= run_limit) {
      if (!flush()) {
        blocked = true;
        break;
      }
      if (runs >= kMaxRunsPerWrite) break;
    }
  }
  if (!blocked) flush();
  arm_timer(conn);
}

// ---------------------------------------------------------------------------
// Timers and ends

void EndpointCore::arm_timer(const std::shared_ptr<ConnCore>& conn) {
  if (conn->phase != Phase::handshaking && conn->phase != Phase::established) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn->conn);
  // Re-arming costs a system call, and this runs after every write: keep a
  // timer that fires earlier than needed (the handler then finds nothing
  // due and arms again) and move it only to an earlier time.
  if (expiry >= conn->armed_expiry) return;
  conn->armed_expiry = expiry;
  const ngtcp2_tstamp now = now_ts();
  conn->timer->expires_after(nanoseconds(expiry > now ? expiry - now : 0));
  conn->timer->async_wait(asio::bind_executor(
      strand_, [self = shared_from_this(), weak = std::weak_ptr<ConnCore>(conn)](error_code ec) {
        if (ec) return;
        if (auto strong = weak.lock()) self->on_timer(strong);
      }));
}

void EndpointCore::on_timer(const std::shared_ptr<ConnCore>& conn) {
  Locked guard(*this);
  if (closed_ || conn->frozen) return;
  if (conn->phase != Phase::handshaking && conn->phase != Phase::established) return;
  conn->armed_expiry = UINT64_MAX;
  ngtcp2_conn_stat before;
  ngtcp2_conn_get_conn_stat(conn->conn, &before);
  const int rv = ngtcp2_conn_handle_expiry(conn->conn, now_ts());
  if (rv != 0) {
    fail_connection(conn, rv);
    return;
  }
  ngtcp2_conn_stat after;
  ngtcp2_conn_get_conn_stat(conn->conn, &after);
  if (after.pto_count > before.pto_count) ++conn->counters.probe_timeouts;
  note_recovery(*conn);
  write_connection(conn);
}

void EndpointCore::note_recovery(ConnCore& conn) {
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn.conn, &cstat);
  if (cstat.congestion_recovery_start_ts == UINT64_MAX ||
      cstat.congestion_recovery_start_ts == conn.recovery_start) {
    return;
  }
  conn.recovery_start = cstat.congestion_recovery_start_ts;
  ++conn.counters.loss_events;
}

void EndpointCore::note_write_stop(ConnCore& conn) {
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn.conn, &cstat);
  if (cstat.bytes_in_flight >= cstat.cwnd) {
    ++conn.counters.cwnd_limited;
  } else if (ngtcp2_conn_get_max_data_left(conn.conn) == 0) {
    ++conn.counters.flow_limited;
  } else {
    ++conn.counters.pacing_limited;
  }
}

TransportStats EndpointCore::stats_locked(ConnCore& conn) const {
  using std::chrono::microseconds;
  TransportStats out = conn.counters;
  if (conn.conn == nullptr) return out;
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn.conn, &cstat);
  auto micros = [](ngtcp2_duration d) { return duration_cast<microseconds>(nanoseconds(d)); };
  out.cwnd = cstat.cwnd;
  out.bytes_in_flight = cstat.bytes_in_flight;
  out.smoothed_rtt = micros(cstat.smoothed_rtt);
  out.min_rtt = cstat.min_rtt == UINT64_MAX ? microseconds(0) : micros(cstat.min_rtt);
  out.latest_rtt = micros(cstat.latest_rtt);
  if (const auto* params = ngtcp2_conn_get_remote_transport_params(conn.conn)) {
    out.peer_max_ack_delay = micros(params->max_ack_delay);
  }
  return out;
}

TransportStats EndpointCore::stats(ConnCore& conn) const {
  Locked guard(*this);
  return stats_locked(conn);
}

std::vector<TransportStats> EndpointCore::connection_stats() const {
  Locked guard(*this);
  std::vector<TransportStats> out;
  for (const auto& conn : connections_)
    if (conn->phase == Phase::established) out.push_back(stats_locked(*conn));
  return out;
}

void EndpointCore::arm_removal(const std::shared_ptr<ConnCore>& conn) {
  const ngtcp2_duration pto = conn->conn != nullptr ? ngtcp2_conn_get_pto(conn->conn) : 0;
  conn->armed_expiry = UINT64_MAX;
  conn->timer->expires_after(nanoseconds(kClosingPtos * pto));
  conn->timer->async_wait(asio::bind_executor(
      strand_, [self = shared_from_this(), weak = std::weak_ptr<ConnCore>(conn)](error_code ec) {
        if (ec) return;
        auto strong = weak.lock();
        if (!strong) return;
        Locked guard(*self);
        self->remove_connection(strong);
      }));
}

std::string EndpointCore::close_text(ConnCore& conn) const {
  ngtcp2_connection_close_error error;
  ngtcp2_conn_get_connection_close_error(conn.conn, &error);
  const std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  const std::string suffix = reason.empty() ? std::string() : ": " + reason;
  switch (error.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return "closed by peer: " + error_code_text(error.error_code) + suffix;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "timed out";
    default:
      if ((error.error_code & kCryptoErrorMask) == kCryptoErrorBase) {
        return "the cryptographic handshake failed: TLS alert " +
               std::to_string(error.error_code - kCryptoErrorBase) + suffix;
      }
      return "aborted by peer: transport " + error_code_text(error.error_code) + suffix;
  }
}

void EndpointCore::fail_connection(const std::shared_ptr<ConnCore>& conn, int liberr) {
  if (liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // Nothing is sent: the peer is gone or never finished.
    end_connection(*conn, liberr == NGTCP2_ERR_IDLE_CLOSE ? "timed out" : "handshake timed out");
    remove_connection(conn);
    return;
  }
  ngtcp2_connection_close_error error;
  std::string reason;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn->conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
    reason = "the cryptographic handshake failed: " +
             conn->refusal.value_or("TLS alert " + std::to_string(alert));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
    reason = ngtcp2_strerror(liberr);
  }
  enter_closing(conn, error, std::move(reason));
}

void EndpointCore::enter_closing(const std::shared_ptr<ConnCore>& conn,
                                 const ngtcp2_connection_close_error& error, std::string reason) {
  if (conn->phase != Phase::handshaking && conn->phase != Phase::established) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const std::size_t size = std::max<std::size_t>(
      ngtcp2_conn_get_path_max_tx_udp_payload_size(conn->conn), NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  const auto n = ngtcp2_conn_write_connection_close(conn->conn, &ps.path, nullptr,
                                                    tx_buffer_.data(), size, &error, now_ts());
  end_connection(*conn, std::move(reason));
  conn->phase = Phase::closing;
  if (n > 0 && !closed_ && !conn->frozen) {
    conn->close_packet.assign(tx_buffer_.begin(), tx_buffer_.begin() + n);
    send_packets(*conn, conn->close_packet, conn->close_packet.size(), ps.path);
    conn->pending_packet.reset();
  }
  arm_removal(conn);
}

void EndpointCore::enter_draining(const std::shared_ptr<ConnCore>& conn) {
  end_connection(*conn, close_text(*conn));
  conn->phase = Phase::draining;
  arm_removal(conn);
}

void EndpointCore::release_handshake_slot(ConnCore& conn) {
  if (!conn.counted_as_handshaking) return;
  conn.counted_as_handshaking = false;
  --handshaking_;
  if (!conn.source) return;
  if (auto it = handshakes_per_source_.find(*conn.source); it != handshakes_per_source_.end()) {
    if (--it->second == 0) handshakes_per_source_.erase(it);
  }
}

void EndpointCore::end_connection(ConnCore& conn, std::string reason) {
  if (conn.ended) return;
  conn.ended = std::move(reason);
  release_handshake_slot(conn);
  if (conn.server && !conn.admitted && conn.heard) {
    push_accept(TransportError::connection(*conn.ended));
  }
  wake_connection(conn);
}

void EndpointCore::remove_connection(const std::shared_ptr<ConnCore>& conn) {
  if (conn->phase == Phase::closed) return;
  end_connection(*conn, "closed");
  conn->phase = Phase::closed;
  for (const auto& key : conn->cids) {
    if (auto it = routes_.find(key); it != routes_.end() && it->second == conn) routes_.erase(it);
  }
  conn->cids.clear();
  conn->timer->cancel();
  std::erase(connections_, conn);
  std::erase(touched_, conn);
  conn->touched = false;
  for (auto& [id, stream] : conn->streams)
    stream.tx = SendBuffer();
}

void EndpointCore::close_locked(const std::shared_ptr<ConnCore>& conn, std::uint64_t code,
                                std::string_view reason) {
  if (conn->phase != Phase::handshaking && conn->phase != Phase::established) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  enter_closing(conn, error, "closed");
}

void EndpointCore::close_connection(const std::shared_ptr<ConnCore>& conn, std::uint64_t code,
                                    std::string_view reason) {
  Locked guard(*this);
  close_locked(conn, code, reason);
}

// ---------------------------------------------------------------------------
// Admission

void EndpointCore::admit(const std::shared_ptr<ConnCore>& conn) {
  conn->admitted = true;
  conn->phase = Phase::established;
  release_handshake_slot(*conn);
  ngtcp2_conn_set_keep_alive_timeout(conn->conn, to_ns(config_.keep_alive_interval));
  if (accept_queue_.size() >= config_.accept_backlog) {
    close_locked(conn, 0, "busy");
    return;
  }
  push_accept(conn);
}

void EndpointCore::push_accept(AcceptItem item) {
  if (closed_) return;
  if (std::holds_alternative<TransportError>(item) &&
      accept_queue_.size() >= config_.accept_backlog) {
    return;
  }
  accept_queue_.push_back(std::move(item));
  auto wakers = accept_wakers_.collect();
  pending_wakes_.insert(pending_wakes_.end(), wakers.begin(), wakers.end());
}

std::optional<ServerEndpoint::AcceptOutput> EndpointCore::poll_accept() {
  using Output = ServerEndpoint::AcceptOutput;
  Locked guard(*this);
  if (!accept_queue_.empty()) {
    auto item = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    if (auto* error = std::get_if<TransportError>(&item)) {
      return Output(std::unexpected(std::move(*error)));
    }
    auto conn = std::get<std::shared_ptr<ConnCore>>(std::move(item));
    if (conn->ended) return Output(std::unexpected(TransportError::connection(*conn->ended)));
    auto identity = peer_identity_locked(*conn);
    if (!identity) {
      close_locked(conn, 0, {});
      return Output(std::unexpected(identity.error()));
    }
    Connected connected{Connection(std::make_shared<ConnHandle>(shared_from_this(), conn)),
                        identity->first, identity->second};
    return Output(std::move(connected));
  }
  if (closed_) return Output(std::nullopt);
  return std::nullopt;
}

std::expected<std::pair<PublicKey, session::ChannelBinding>, TransportError>
EndpointCore::peer_identity_locked(ConnCore& conn) {
  // Recorded by the certificate check during the handshake.
  const auto& key = conn.peer_key;
  if (!key) return std::unexpected(TransportError::no_peer_key());
  const auto exporter = export_keying_material(conn.tls);
  if (!exporter) return std::unexpected(TransportError::no_exporter());
  return std::pair{*key, session::tls_exporter_binding(*exporter)};
}

std::expected<std::pair<PublicKey, session::ChannelBinding>, TransportError>
EndpointCore::peer_identity(ConnCore& conn) {
  Locked guard(*this);
  return peer_identity_locked(conn);
}

void EndpointCore::arm_accept(const runtime::WakerPtr& waker) {
  Locked guard(*this);
  accept_wakers_.add(waker);
}

// ---------------------------------------------------------------------------
// Client side

std::expected<std::shared_ptr<ConnCore>, TransportError> EndpointCore::connect(
    const platform::UdpEndpoint& remote) {
  Locked guard(*this);
  auto conn = new_connection(false, remote, bound_.address());
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  dcid.datalen = kCidLength;
  scid.datalen = kCidLength;
  base::fill_random({dcid.data, dcid.datalen});
  base::fill_random({scid.data, scid.datalen});
  ngtcp2_settings settings;
  fill_settings(settings, remote);
  ngtcp2_transport_params params;
  fill_params(params);
  const auto callbacks = make_callbacks(false);
  const int rv =
      ngtcp2_conn_client_new(&conn->conn, &dcid, &scid, &conn->path.path, NGTCP2_PROTO_VER_V1,
                             &callbacks, &settings, &params, nullptr, conn.get());
  if (rv != 0) return std::unexpected(TransportError::quic_setup(ngtcp2_strerror(rv)));
  if (auto attached = attach_tls(*conn); !attached) {
    return std::unexpected(TransportError::tls(attached.error()));
  }
  register_cid(conn, {scid.data, scid.datalen});
  connections_.push_back(conn);
  conn->counted_as_handshaking = true;
  ++handshaking_;
  write_connection(conn);
  return conn;
}

std::optional<std::expected<void, TransportError>> EndpointCore::poll_connected(ConnCore& conn) {
  Locked guard(*this);
  if (conn.ended) return std::unexpected(TransportError::connection(*conn.ended));
  if (conn.handshake_confirmed) {
    conn.admitted = true;
    return std::expected<void, TransportError>();
  }
  return std::nullopt;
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

void EndpointCore::freeze(ConnCore& conn) {
  Locked guard(*this);
  conn.frozen = true;
  conn.timer->cancel();
}

// ---------------------------------------------------------------------------
// Library callbacks (lock held)

int EndpointCore::on_handshake_completed(ConnCore& conn) {
  conn.handshake_completed = true;
  return 0;
}

int EndpointCore::on_handshake_confirmed(ConnCore& conn) {
  conn.handshake_confirmed = true;
  if (!conn.server) {
    // Only now has the host judged our key: a client is in from here on.
    conn.phase = Phase::established;
    release_handshake_slot(conn);
    ngtcp2_conn_set_keep_alive_timeout(conn.conn, to_ns(config_.keep_alive_interval));
  }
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

int EndpointCore::on_extend_local_streams(ConnCore& conn) {
  wake_connection(conn);
  return 0;
}

int EndpointCore::on_new_connection_id(ConnCore& conn, ngtcp2_cid* cid, std::uint8_t* token,
                                       std::size_t length) {
  cid->datalen = length;
  base::fill_random({cid->data, length});
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(),
                                                   reset_secret_.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  register_cid(conn.shared_from_this(), {cid->data, cid->datalen});
  return 0;
}

int EndpointCore::on_remove_connection_id(ConnCore& conn, const ngtcp2_cid* cid) {
  auto key = cid_key(cid->data, cid->datalen);
  routes_.erase(key);
  std::erase(conn.cids, key);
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

std::optional<std::expected<std::int64_t, TransportError>> EndpointCore::poll_open_stream(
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

std::expected<std::size_t, TransportError> EndpointCore::write(ConnCore& conn, std::int64_t id,
                                                               base::ByteView data) {
  Locked guard(*this);
  if (conn.ended) return std::unexpected(TransportError::stream_write(*conn.ended));
  auto& stream = conn.streams[id];
  if (stream.tx_error) return std::unexpected(TransportError::stream_write(*stream.tx_error));
  if (stream.fin_requested || stream.closed) {
    return std::unexpected(TransportError::stream_write("stream already finished"));
  }
  const std::size_t room =
      conn.unacked >= config_.send_window ? 0 : config_.send_window - conn.unacked;
  const std::size_t take = std::min(room, data.size());
  if (take == 0) return 0;
  stream.tx.append(data.first(take));
  conn.unacked += take;
  write_connection(conn.shared_from_this());
  return take;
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

}  // namespace zentra::transport::detail
