#include "transport/endpoint_core.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>

#include "base/random.hpp"
#include "transport/quic_clock.hpp"

namespace zentra::transport::detail {
namespace {

constexpr std::size_t kDatagramBufferSize = 65536;
constexpr std::size_t kDatagramsPerWake = 64;
constexpr int kSocketBufferSize = 4 * 1024 * 1024;
// Receive credit: what a peer may send before we read. Auto-tuned up to the
// maxima so that an 8 MiB frame flows at loopback speed.
constexpr std::uint64_t kStreamWindow = 1024 * 1024;
constexpr std::uint64_t kConnectionWindow = 4 * 1024 * 1024;
constexpr std::uint64_t kMaxStreamWindow = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxConnectionWindow = 24 * 1024 * 1024;
constexpr std::uint64_t kActiveConnectionIdLimit = 4;

}  // namespace

std::string route_key(base::ByteView cid) {
  return std::string(reinterpret_cast<const char*>(cid.data()), cid.size());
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
    conn->close_locked(code, reason);
  closed_ = true;
  for (const auto& conn : connections)
    remove_connection(conn);
  error_code ignored;
  socket_.close(ignored);
  on_closed();
}

std::vector<TransportStats> EndpointCore::connection_stats() const {
  Locked guard(*this);
  std::vector<TransportStats> out;
  for (const auto& conn : connections_)
    if (conn->phase() == Phase::established) out.push_back(conn->stats_locked());
  return out;
}

// ---------------------------------------------------------------------------
// What a role may override

void EndpointCore::on_foreign_version(const ngtcp2_version_cid&, std::size_t,
                                      const platform::UdpEndpoint&,
                                      const std::optional<asio::ip::address>&) {}

void EndpointCore::on_unrouted(const ngtcp2_version_cid&, base::ByteView,
                               const platform::UdpEndpoint&,
                               const std::optional<asio::ip::address>&) {}

void EndpointCore::adjust_read_path(const QuicConnection&, ngtcp2_path&) const {}

void EndpointCore::on_packet_read(const std::shared_ptr<QuicConnection>&) {}

void EndpointCore::on_confirmed(QuicConnection&) {}

void EndpointCore::on_ended(QuicConnection&) {}

void EndpointCore::on_closed() {}

// ---------------------------------------------------------------------------
// Receiving and routing

void EndpointCore::wait_socket(asio::socket_base::wait_type wait, void (EndpointCore::*ready)()) {
  socket_.async_wait(
      wait, asio::bind_executor(strand_, [self = shared_from_this(), ready](error_code ec) {
        if (!ec) (self.get()->*ready)();
      }));
}

void EndpointCore::arm_read() {
  wait_socket(asio::socket_base::wait_read, &EndpointCore::on_readable);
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
    conn->set_touched(false);
    conn->write();
  }
}

void EndpointCore::touch(const std::shared_ptr<QuicConnection>& conn) {
  if (conn->touched()) return;
  conn->set_touched(true);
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
  if (auto it = routes_.find(route_key({vc.dcid, vc.dcidlen})); it != routes_.end()) {
    it->second->read_packet(data, remote, local);
    return;
  }
  on_unrouted(vc, data, remote, local);
}

void EndpointCore::add_route(const std::string& key, const std::shared_ptr<QuicConnection>& conn) {
  routes_[key] = conn;
}

void EndpointCore::remove_route(const std::string& key) {
  routes_.erase(key);
}

// ---------------------------------------------------------------------------
// Connections

std::shared_ptr<QuicConnection> EndpointCore::new_connection(
    const platform::UdpEndpoint& remote, const std::optional<asio::ip::address>& local) {
  return std::make_shared<QuicConnection>(*this, remote, local_endpoint(local));
}

platform::UdpEndpoint EndpointCore::local_endpoint(
    const std::optional<asio::ip::address>& local) const {
  return platform::UdpEndpoint(local.value_or(bound_.address()), bound_.port());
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

void EndpointCore::add_connection(const std::shared_ptr<QuicConnection>& conn) {
  connections_.push_back(conn);
}

bool EndpointCore::make_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
  return ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(),
                                                      reset_secret_.size(), &cid) == 0;
}

void EndpointCore::remove_connection(const std::shared_ptr<QuicConnection>& conn) {
  if (conn->phase() == Phase::closed) return;
  for (const auto& key : conn->retire()) {
    if (auto it = routes_.find(key); it != routes_.end() && it->second == conn) routes_.erase(it);
  }
  std::erase(connections_, conn);
  std::erase(touched_, conn);
  conn->set_touched(false);
}

void EndpointCore::wake_later(runtime::WakerList& wakers) {
  auto collected = wakers.collect();
  pending_wakes_.insert(pending_wakes_.end(), collected.begin(), collected.end());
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

void EndpointCore::block_writes() {
  if (write_blocked_) return;
  write_blocked_ = true;
  wait_socket(asio::socket_base::wait_write, &EndpointCore::on_writable);
}

void EndpointCore::on_writable() {
  Locked guard(*this);
  if (closed_) return;
  write_blocked_ = false;
  const auto connections = connections_;
  for (const auto& conn : connections)
    conn->write();
}

}  // namespace zentra::transport::detail
