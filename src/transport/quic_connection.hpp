// One QUIC connection: it owns its ngtcp2 connection, TLS session, streams and
// timer, and turns datagrams, timer expiries and the application's calls into
// library calls. Its endpoint routes datagrams to it and sends what it writes.
// All of it runs under the endpoint's one lock (each section says from where).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "platform/udp_datagram.hpp"
#include "runtime/waker.hpp"
#include "session/channel_binding.hpp"
#include "transport/connection.hpp"
#include "transport/device_keypair.hpp"
#include "transport/stats_recorder.hpp"
#include "transport/stream_state.hpp"
#include "transport/transport_error.hpp"
#include "transport/transport_stats.hpp"

namespace zentra::transport::detail {

class EndpointCore;
class PacketRun;
class TlsContext;

enum class Phase { handshaking, established, closing, draining, closed };

// Datagrams the socket could not take yet, kept until it is writable: one,
// or a run of `segment_size`-byte datagrams (the last may be shorter).
struct PendingPacket {
  base::Bytes bytes;
  std::size_t segment_size = 0;
  platform::UdpEndpoint to;
  std::optional<asio::ip::address> from;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  // `local` is the address the first datagram came in on (or was sent from).
  QuicConnection(EndpointCore& endpoint, const platform::UdpEndpoint& remote,
                 const platform::UdpEndpoint& local);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // --- Set-up by the role that made it, lock held ---
  // The library's connection, as each side starts it; the library's error.
  int start_server(const ngtcp2_cid& client_scid, const ngtcp2_cid& scid, std::uint32_t version,
                   const ngtcp2_callbacks& callbacks, const ngtcp2_settings& settings,
                   const ngtcp2_transport_params& params);
  int start_client(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                   const ngtcp2_callbacks& callbacks, const ngtcp2_settings& settings,
                   const ngtcp2_transport_params& params);
  std::expected<void, std::string> attach_tls(const TlsContext& tls);
  // Datagrams to `cid` come here from now on.
  void route(base::ByteView cid);
  // Handed to the application: keep-alives start.
  void establish();

  // --- Driven by the endpoint and its role: on the endpoint's strand or
  // inside an application call, lock held ---
  void read_packet(base::ByteView data, const platform::UdpEndpoint& remote,
                   const std::optional<asio::ip::address>& local);
  // Sends what may leave now and re-arms the timer.
  void write();
  // Closes with an application error code and reason.
  void close_locked(std::uint64_t code, std::string_view reason);
  // The endpoint forgets it: it ends ("closed"), its timer stops and its
  // unsent bytes go; returns the routing keys to drop.
  std::vector<std::string> retire();
  // Pushed out of the handshake table before its client finished: its end
  // is nobody's news.
  void forget_heard() { heard_ = false; }
  // From now on it ignores every datagram and sends nothing (the test
  // client's vanished peer).
  void freeze();
  // Queued for the endpoint's write pass after the current datagrams.
  bool touched() const { return touched_; }
  void set_touched(bool touched) { touched_ = touched; }
  // Wakes whoever waits on it, once the lock is released.
  void wake_waiters();

  Phase phase() const { return phase_; }
  // A packet of it was accepted: a datagram that never became a handshake
  // (undecryptable, evicted unheard) is no rejected connection.
  bool heard() const { return heard_; }
  bool handshake_completed() const { return handshake_completed_; }
  bool handshake_confirmed() const { return handshake_confirmed_; }
  // Why the connection ended, once it has.
  const std::optional<std::string>& ended() const { return ended_; }
  const platform::UdpEndpoint& remote() const { return remote_; }
  const ngtcp2_path& path() const { return path_.path; }
  ngtcp2_conn* native() const { return conn_; }
  std::expected<std::pair<PublicKey, session::ChannelBinding>, TransportError> peer_identity()
      const;
  TransportStats stats_locked() const;
  // Opens a bidirectional stream of our own: nothing while the peer's limit
  // allows no more.
  std::optional<std::expected<std::int64_t, TransportError>> open_stream_locked();

  // --- The TLS peer check, inside a read of a handshake packet, lock held ---
  int verify_peer(gnutls_session_t session);
  void refuse(std::string reason) { refusal_ = std::move(reason); }
  void set_peer_key(const PublicKey& key) { peer_key_ = key; }

  // --- Library callbacks (connection_callbacks), inside a library call, lock
  // held ---
  int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
  int on_remove_connection_id(const ngtcp2_cid* cid);
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_stream_open(std::int64_t id);
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                     std::size_t length);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length);
  int on_stream_close(std::int64_t id);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_extend_stream_data(std::int64_t id);

  // --- The application's calls through its handles, from any thread: each
  // takes the lock ---
  void arm(const runtime::WakerPtr& waker);
  void close(std::uint64_t code, std::string_view reason);
  std::optional<TransportError> ended_error();
  std::optional<std::expected<std::int64_t, TransportError>> poll_incoming_stream();
  std::expected<std::size_t, TransportError> write(std::int64_t id, base::ByteView data);
  std::expected<bool, TransportError> write_whole(std::int64_t id, base::SecretBytes& bytes);
  std::optional<bool> poll_room(std::int64_t id);
  bool finish(std::int64_t id);
  std::optional<bool> poll_delivered(std::int64_t id);
  std::expected<RecvStream::ReadStatus, TransportError> read(std::int64_t id, base::Bytes& out,
                                                             std::size_t max);
  void stop_reading(std::int64_t id, std::uint64_t code);
  TransportStats stats();

 private:
  // How one step of a write pass ended.
  enum class WriteStep { more, done, blocked, failed };
  // What one write call offers the library from one stream.
  struct StreamOffer;

  bool live() const { return phase_ == Phase::handshaking || phase_ == Phase::established; }

  // Receiving.
  // A stream the peer opened, recorded and offered to the application; the
  // peer's stream limit (streams we never took stay open) bounds how many.
  StreamState* open_remote_stream(std::int64_t id);
  // Gives the peer credit for `taken` bytes the application read.
  void extend_credit(std::int64_t id, const StreamState& stream, std::size_t taken);

  // Sending.
  // The stream of `id` if it can take bytes, else why not.
  std::expected<StreamState*, TransportError> writable_stream(std::int64_t id);
  // Bytes the connection's send window still has room for.
  std::size_t send_room() const;
  // Counts `bytes` just put in a stream and sends what may leave now.
  void queued(std::size_t bytes);
  // Sends what the socket refused earlier; false while it still refuses.
  bool resend_pending();
  void write_packets();
  WriteStep write_packet(PacketRun& run, std::vector<std::int64_t>& skipped, ngtcp2_tstamp ts);
  StreamOffer next_offer(const std::vector<std::int64_t>& skipped);
  WriteStep on_write_error(ngtcp2_ssize error, StreamOffer& offer);
  WriteStep add_packet(PacketRun& run, std::size_t size, ngtcp2_tstamp ts);
  bool send_run(PacketRun& run, ngtcp2_tstamp ts);
  bool send_packets(base::ByteView packets, std::size_t segment_size, const ngtcp2_path& path);

  // Timers. The one timer serves the library's expiry while the connection
  // is live, then its removal; `due` runs on the strand with the lock held.
  void start_timer(std::chrono::nanoseconds delay, void (QuicConnection::*due)());
  void arm_timer();
  void on_timer();

  // Ends.
  void fail(int liberr);
  void enter_closing(const ngtcp2_connection_close_error& error, std::string reason);
  void enter_draining();
  void end(std::string reason);
  void arm_removal();
  void on_removal_due();

  EndpointCore& endpoint_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage path_{};
  platform::UdpEndpoint remote_;
  std::vector<std::string> routes_;  // routing keys registered for this connection

  Phase phase_ = Phase::handshaking;
  bool heard_ = false;
  bool handshake_completed_ = false;
  bool handshake_confirmed_ = false;
  bool frozen_ = false;
  std::optional<std::string> ended_;
  std::optional<std::string> refusal_;  // set by our own TLS verifier
  std::optional<PublicKey> peer_key_;

  std::map<std::int64_t, StreamState> streams_;
  std::deque<std::int64_t> incoming_;
  std::size_t unacked_ = 0;   // application bytes not yet acknowledged, all streams
  base::Bytes close_packet_;  // re-sent while closing
  std::optional<PendingPacket> pending_packet_;  // held back by a full socket buffer
  bool touched_ = false;

  StatsRecorder stats_;

  asio::steady_timer timer_;
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;
  runtime::WakerList wakers_;
};

}  // namespace zentra::transport::detail
