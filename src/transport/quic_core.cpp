// The endpoint half of the QUIC engine: the socket, routing datagrams to
// connections, sending, timers and the ends of connections.
#include "transport/quic_core.hpp"

#include <boost/asio/bind_executor.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "base/random.hpp"

namespace zentra::transport::detail {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

constexpr std::size_t kDatagramBufferSize = 65536;
constexpr std::size_t kDatagramsPerWake = 64;
constexpr int kSocketBufferSize = 4 * 1024 * 1024;
// One write pass sends at most this many runs of packets (each up to the
// library's send quantum, one system call) before other work gets a turn.
constexpr std::size_t kMaxRunsPerWrite = 8;
// A segmented send is one UDP datagram to the kernel: a run stays below the
// 64 KiB such a datagram can carry, headers included.
constexpr std::size_t kMaxRunBytes = 65000;
constexpr std::size_t kMaxStreamVecs = 16;
// Receive credit: what a peer may send before we read. Auto-tuned up to the
// maxima so that an 8 MiB frame flows at loopback speed.
constexpr std::uint64_t kStreamWindow = 1024 * 1024;
constexpr std::uint64_t kConnectionWindow = 4 * 1024 * 1024;
constexpr std::uint64_t kMaxStreamWindow = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxConnectionWindow = 24 * 1024 * 1024;
constexpr std::uint64_t kActiveConnectionIdLimit = 4;
// A closed connection keeps answering (or ignoring) late packets this many
// probe timeouts before it is forgotten.
constexpr std::uint64_t kClosingPtos = 3;
constexpr std::uint64_t kCryptoErrorBase = 0x100;
constexpr std::uint64_t kCryptoErrorMask = 0xff00;

std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

platform::UdpEndpoint from_addr(const ngtcp2_addr& addr) {
  platform::UdpEndpoint out;
  std::memcpy(out.data(), addr.addr, addr.addrlen);
  out.resize(addr.addrlen);
  return out;
}

}  // namespace

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

ngtcp2_duration to_ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(duration_cast<nanoseconds>(d).count());
}

std::string error_code_text(std::uint64_t code) {
  return "error code " + std::to_string(code);
}

// ---------------------------------------------------------------------------
// Lock and wake-ups

void EndpointCore::wake_later(runtime::WakerList& wakers) {
  auto collected = wakers.collect();
  pending_wakes_.insert(pending_wakes_.end(), collected.begin(), collected.end());
}

void EndpointCore::wake_connection(ConnCore& conn) {
  wake_later(conn.wakers);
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
  error_code ignored;
  socket_.close(ignored);
  on_closed();
}


// ---------------------------------------------------------------------------
// What a role may override

void EndpointCore::on_foreign_version(const ngtcp2_version_cid&, std::size_t,
                                      const platform::UdpEndpoint&,
                                      const std::optional<asio::ip::address>&) {}

void EndpointCore::on_unrouted(const ngtcp2_version_cid&, base::ByteView,
                               const platform::UdpEndpoint&,
                               const std::optional<asio::ip::address>&) {}

void EndpointCore::adjust_read_path(const ConnCore&, ngtcp2_path&) const {}

void EndpointCore::on_packet_read(const std::shared_ptr<ConnCore>&) {}

void EndpointCore::on_confirmed(ConnCore&) {}

void EndpointCore::on_ended(ConnCore&) {}

void EndpointCore::on_closed() {}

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
    on_foreign_version(vc, data.size(), remote, local);
    return;
  }
  if (rv != 0) return;
  if (auto it = routes_.find(cid_key(vc.dcid, vc.dcidlen)); it != routes_.end()) {
    read_packet(it->second, data, remote, local);
    return;
  }
  on_unrouted(vc, data, remote, local);
}

std::shared_ptr<ConnCore> EndpointCore::new_connection(
    const platform::UdpEndpoint& remote, const std::optional<asio::ip::address>& local) {
  auto conn = std::make_shared<ConnCore>(*this);
  conn->remote = remote;
  const platform::UdpEndpoint local_ep(local.value_or(bound_.address()), bound_.port());
  ngtcp2_path_storage_init(&conn->path, const_cast<sockaddr*>(local_ep.data()),
                           static_cast<ngtcp2_socklen>(local_ep.size()),
                           const_cast<sockaddr*>(remote.data()),
                           static_cast<ngtcp2_socklen>(remote.size()), nullptr);
  conn->timer = std::make_unique<asio::steady_timer>(strand_);
  return conn;
}

void EndpointCore::fill_settings(ngtcp2_settings& settings) const {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  // BBR: video goes out in bursts (a frame every 16 ms, a keyframe six times
  // larger) over links that lose packets at random. A loss-driven controller
  // (CUBIC) shrinks its window at every random loss: across a 60 ms RTT link
  // with 0.5% loss its window stayed near 15-30 KB and it carried 0.3 MB/s
  // of a 3.3 MB/s stream, while BBR, which sizes its window from the
  // measured bandwidth and RTT, carried all of it (keyframes in ~120 ms).
  // On loopback BBR leaves a window well above a keyframe's size. Its second
  // version: while it re-measures the RTT (every few seconds of a session)
  // it keeps half its window instead of four packets, which at 60 ms RTT
  // would hold a keyframe for a fifth of a second.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  settings.max_window = kMaxConnectionWindow;
  settings.max_stream_window = kMaxStreamWindow;
  settings.handshake_timeout = to_ns(config_.handshake_timeout);
}

void EndpointCore::fill_params(ngtcp2_transport_params& params) const {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  // The peer opens no streams unless the role lets it.
  params.initial_max_streams_bidi = 0;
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

void EndpointCore::add_connection(const std::shared_ptr<ConnCore>& conn) {
  connections_.push_back(conn);
}

void EndpointCore::establish(ConnCore& conn) {
  conn.phase = Phase::established;
  ngtcp2_conn_set_keep_alive_timeout(conn.conn, to_ns(config_.keep_alive_interval));
}

bool EndpointCore::make_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
  return ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(),
                                                      reset_secret_.size(), &cid) == 0;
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
  path.remote.addr = const_cast<sockaddr*>(remote.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  adjust_read_path(*conn, path);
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
  on_packet_read(conn);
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
  // The library keeps bytes per nanosecond.
  out.pacing_rate = static_cast<std::uint64_t>(cstat.pacing_rate * 1e9);
  out.bytes_in_flight = cstat.bytes_in_flight;
  out.smoothed_rtt = micros(cstat.smoothed_rtt);
  out.min_rtt = cstat.min_rtt == UINT64_MAX ? microseconds(0) : micros(cstat.min_rtt);
  out.latest_rtt = micros(cstat.latest_rtt);
  for (const auto& [id, stream] : conn.streams)
    out.packets_declared_lost += ngtcp2_conn_get_stream_loss_count(conn.conn, id);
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

void EndpointCore::end_connection(ConnCore& conn, std::string reason) {
  if (conn.ended) return;
  conn.ended = std::move(reason);
  on_ended(conn);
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
// Routing

int EndpointCore::on_new_connection_id(ConnCore& conn, ngtcp2_cid* cid, std::uint8_t* token,
                                       std::size_t length) {
  cid->datalen = length;
  base::fill_random({cid->data, length});
  if (!make_reset_token(token, *cid)) return NGTCP2_ERR_CALLBACK_FAILURE;
  register_cid(conn.shared_from_this(), {cid->data, cid->datalen});
  return 0;
}

int EndpointCore::on_remove_connection_id(ConnCore& conn, const ngtcp2_cid* cid) {
  auto key = cid_key(cid->data, cid->datalen);
  routes_.erase(key);
  std::erase(conn.cids, key);
  return 0;
}

}  // namespace zentra::transport::detail
