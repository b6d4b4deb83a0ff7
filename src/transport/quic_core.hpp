// Internal to the transport: the ngtcp2 and GnuTLS engine shared by both
// ends of a connection. EndpointCore owns the socket and runs every
// connection on it; a role (the host's ServerCore, the test client's own)
// derives from it and decides what unknown datagrams and handshake milestones
// mean. Nothing outside the transport and its test support includes it, so
// the library types stay out of the public headers.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "platform/udp_datagram.hpp"
#include "runtime/waker.hpp"
#include "transport/connection.hpp"
#include "transport/send_buffer.hpp"
#include "transport/tls_context.hpp"
#include "transport/transport_config.hpp"
#include "transport/transport_error.hpp"
#include "transport/transport_stats.hpp"

namespace zentra::transport {
class EndpointProbe;
}

namespace zentra::transport::detail {

class EndpointCore;

struct StreamState {
  // Receive side: chunks in stream order; credit goes back to the peer only
  // as the application takes bytes, which bounds what can pile up here.
  std::deque<base::Bytes> rx;
  std::size_t rx_front_used = 0;
  bool rx_fin = false;
  std::optional<std::string> rx_error;
  // Send side.
  SendBuffer tx;
  bool fin_requested = false;
  bool fin_sent = false;
  bool fin_with_data = false;  // the end went out with the stream's last bytes
  bool fin_acked = false;
  bool tx_blocked = false;  // flow control: wait for the peer's credit
  std::optional<std::string> tx_error;
  bool closed = false;
};

enum class Phase { handshaking, established, closing, draining, closed };

// Datagrams the socket could not take yet, kept until it is writable: one,
// or a run of `segment_size`-byte datagrams (the last may be shorter).
struct PendingPacket {
  base::Bytes bytes;
  std::size_t segment_size = 0;
  platform::UdpEndpoint to;
  std::optional<asio::ip::address> from;
};

// One connection-id length for every id an endpoint issues, so a short
// header packet can be routed before it is decrypted.
inline constexpr std::size_t kCidLength = 18;

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  explicit ConnCore(EndpointCore& owner);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  EndpointCore& endpoint;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_path_storage path{};
  platform::UdpEndpoint remote;
  std::vector<std::string> cids;  // routing keys registered for this connection

  Phase phase = Phase::handshaking;
  // Set once a packet of it was accepted: a datagram that never became a
  // handshake (undecryptable, evicted unheard) is no rejected connection.
  bool heard = false;
  bool handshake_completed = false;
  bool handshake_confirmed = false;
  // Server side: the handshake slot it holds, where it came from (counted
  // against the per-source cap), whether the client echoed a valid Retry
  // token (its address is its own), and whether the accept loop has it.
  bool counted_as_handshaking = false;
  std::optional<asio::ip::address> source;
  bool address_validated = false;
  bool admitted = false;
  // Neither reads nor sends nor times out, like a peer that vanished; only
  // the test client sets it.
  bool frozen = false;
  std::optional<std::string> ended;    // why the connection ended, once it has
  std::optional<std::string> refusal;  // set by our own TLS verifier
  std::optional<PublicKey> peer_key;

  std::map<std::int64_t, StreamState> streams;
  std::deque<std::int64_t> incoming;
  std::size_t unacked = 0;   // application bytes not yet acknowledged, all streams
  base::Bytes close_packet;  // re-sent while closing
  std::optional<PendingPacket> pending_packet;  // held back by a full socket buffer
  bool touched = false;  // to be written after the current batch of datagrams

  // Counted here; the library's own figures are added when read.
  TransportStats counters;
  ngtcp2_tstamp recovery_start = 0;  // the last recovery period seen

  std::unique_ptr<asio::steady_timer> timer;
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  runtime::WakerList wakers;
};

// One handle per application-held reference; the last one closes the
// connection.
struct ConnHandle {
  ConnHandle(std::shared_ptr<EndpointCore> endpoint, std::shared_ptr<ConnCore> conn)
      : endpoint(std::move(endpoint)), conn(std::move(conn)) {}
  ~ConnHandle();
  std::shared_ptr<EndpointCore> endpoint;
  std::shared_ptr<ConnCore> conn;
};

// The library callbacks both roles install; each role adds its own.
ngtcp2_callbacks connection_callbacks();

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  virtual ~EndpointCore();
  EndpointCore(const EndpointCore&) = delete;
  EndpointCore& operator=(const EndpointCore&) = delete;

  // Binds and starts reading. An `Io` error leaves nothing bound.
  std::expected<void, TransportError> open(const platform::UdpEndpoint& address);
  void close(std::uint64_t code, std::string_view reason);
  std::expected<platform::UdpEndpoint, TransportError> local_address() const;

  // Application operations; each takes the lock itself.
  void close_connection(const std::shared_ptr<ConnCore>& conn, std::uint64_t code,
                        std::string_view reason);
  void arm_connection(ConnCore& conn, const runtime::WakerPtr& waker);
  std::optional<TransportError> connection_ended(ConnCore& conn);
  std::optional<std::expected<std::int64_t, TransportError>> poll_incoming_stream(ConnCore& conn);
  std::expected<std::size_t, TransportError> write(ConnCore& conn, std::int64_t id,
                                                   base::ByteView data);
  std::expected<bool, TransportError> write_whole(ConnCore& conn, std::int64_t id,
                                                  base::SecretBytes& bytes);
  std::optional<bool> poll_room(ConnCore& conn, std::int64_t id);
  bool finish(ConnCore& conn, std::int64_t id);
  std::optional<bool> poll_delivered(ConnCore& conn, std::int64_t id);
  std::expected<RecvStream::ReadStatus, TransportError> read(ConnCore& conn, std::int64_t id,
                                                             base::Bytes& out, std::size_t max);
  TransportStats stats(ConnCore& conn) const;
  std::vector<TransportStats> connection_stats() const;
  void stop_reading(ConnCore& conn, std::int64_t id, std::uint64_t code);

  // ngtcp2 callbacks land here, with the lock already held.
  int on_handshake_completed(ConnCore& conn);
  int on_handshake_confirmed(ConnCore& conn);
  int on_stream_data(ConnCore& conn, std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                     std::size_t length);
  int on_acked(ConnCore& conn, std::int64_t id, std::uint64_t offset, std::uint64_t length);
  int on_stream_open(ConnCore& conn, std::int64_t id);
  int on_stream_close(ConnCore& conn, std::int64_t id, std::uint32_t flags, std::uint64_t code);
  int on_stream_reset(ConnCore& conn, std::int64_t id, std::uint64_t code);
  int on_extend_stream_data(ConnCore& conn, std::int64_t id);
  // A stream the peer opened, recorded and offered to the application; the
  // peer's stream limit (streams we never took stay open) bounds how many.
  StreamState* open_remote_stream(ConnCore& conn, std::int64_t id);
  int on_new_connection_id(ConnCore& conn, ngtcp2_cid* cid, std::uint8_t* token,
                           std::size_t length);
  int on_remove_connection_id(ConnCore& conn, const ngtcp2_cid* cid);
  void wake_connection(ConnCore& conn);

  TlsContext& tls() { return *tls_; }
  const TransportConfig& config() const { return config_; }

 protected:
  // Only a role makes one.
  EndpointCore(const asio::any_io_executor& executor, std::unique_ptr<TlsContext> tls,
               const TransportConfig& config);

  // Holds the endpoint's lock; the wake-ups gathered meanwhile run once it
  // is released.
  struct Locked {
    explicit Locked(const EndpointCore& e)
        : core(const_cast<EndpointCore&>(e)), lock(core.mutex_) {}
    ~Locked() {
      auto wakes = std::move(core.pending_wakes_);
      core.pending_wakes_.clear();
      lock.unlock();
      runtime::WakerList::wake(wakes);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    EndpointCore& core;
    std::unique_lock<std::mutex> lock;
  };

  // What the role does, with the lock held. A datagram of a version this
  // endpoint does not speak, or one no connection claims, is dropped unless
  // the role answers it.
  virtual void on_foreign_version(const ngtcp2_version_cid& vc, std::size_t size,
                                  const platform::UdpEndpoint& remote,
                                  const std::optional<asio::ip::address>& local);
  virtual void on_unrouted(const ngtcp2_version_cid& vc, base::ByteView data,
                           const platform::UdpEndpoint& remote,
                           const std::optional<asio::ip::address>& local);
  // The path a packet of `conn` is read on: by default the one the datagram
  // came in on.
  virtual void adjust_read_path(const ConnCore& conn, ngtcp2_path& path) const;
  // A packet of `conn` was read without error.
  virtual void on_packet_read(const std::shared_ptr<ConnCore>& conn);
  // The peer confirmed the handshake.
  virtual void on_confirmed(ConnCore& conn);
  // `conn` has just ended (its reason is set); its wakers run next.
  virtual void on_ended(ConnCore& conn);
  // The endpoint is closing: every connection is gone, the socket closed.
  virtual void on_closed();

  // Pieces the roles build their connections from (lock held).
  std::shared_ptr<ConnCore> new_connection(const platform::UdpEndpoint& remote,
                                           const std::optional<asio::ip::address>& local);
  void fill_settings(ngtcp2_settings& settings) const;
  void fill_params(ngtcp2_transport_params& params) const;
  std::expected<void, std::string> attach_tls(ConnCore& conn);
  void register_cid(const std::shared_ptr<ConnCore>& conn, base::ByteView cid);
  void add_connection(const std::shared_ptr<ConnCore>& conn);
  // Handed to the application: keep-alives start.
  void establish(ConnCore& conn);
  bool make_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const;
  // Wakes the list's wakers once the lock is released.
  void wake_later(runtime::WakerList& wakers);
  void read_packet(const std::shared_ptr<ConnCore>& conn, base::ByteView data,
                   const platform::UdpEndpoint& remote,
                   const std::optional<asio::ip::address>& local);
  // The stream of `id` if it can take bytes, else why not.
  std::expected<StreamState*, TransportError> writable_stream(ConnCore& conn, std::int64_t id);
  // Bytes the connection's send window still has room for.
  std::size_t send_room(const ConnCore& conn) const;
  // Counts `bytes` just put in a stream and sends what may leave now.
  void queued(ConnCore& conn, std::size_t bytes);
  void write_connection(const std::shared_ptr<ConnCore>& conn);
  bool send_raw(base::ByteView packet, const platform::UdpEndpoint& to,
                const std::optional<asio::ip::address>& from);
  void close_locked(const std::shared_ptr<ConnCore>& conn, std::uint64_t code,
                    std::string_view reason);
  void remove_connection(const std::shared_ptr<ConnCore>& conn);
  std::expected<std::pair<PublicKey, session::ChannelBinding>, TransportError> peer_identity_locked(
      ConnCore& conn);

  bool closed() const { return closed_; }
  const platform::UdpEndpoint& bound() const { return bound_; }
  const std::vector<std::shared_ptr<ConnCore>>& connections() const { return connections_; }
  // Scratch space for one outgoing datagram.
  base::Bytes& tx_buffer() { return tx_buffer_; }

 private:
  // Feeds datagrams to an endpoint in tests.
  friend class transport::EndpointProbe;

  void arm_read();
  void on_readable();
  void on_writable();
  void handle_datagram(base::ByteView data, const platform::UdpEndpoint& remote,
                       const std::optional<asio::ip::address>& local);
  bool send_packets(ConnCore& conn, base::ByteView packets, std::size_t segment_size,
                    const ngtcp2_path& path);
  std::size_t send_run(base::ByteView packets, std::size_t segment_size,
                       const platform::UdpEndpoint& to,
                       const std::optional<asio::ip::address>& from);
  void block_writes();
  void fail_connection(const std::shared_ptr<ConnCore>& conn, int liberr);
  void enter_closing(const std::shared_ptr<ConnCore>& conn,
                     const ngtcp2_connection_close_error& error, std::string reason);
  void enter_draining(const std::shared_ptr<ConnCore>& conn);
  void end_connection(ConnCore& conn, std::string reason);
  void touch(const std::shared_ptr<ConnCore>& conn);
  void flush_touched();
  void arm_timer(const std::shared_ptr<ConnCore>& conn);
  // Counts a new recovery period (packets declared lost) since the last look.
  void note_recovery(ConnCore& conn);
  // A write pass ended with stream data waiting: counts whether the
  // congestion window or pacing held it.
  void note_write_stop(ConnCore& conn);
  TransportStats stats_locked(ConnCore& conn) const;
  void arm_removal(const std::shared_ptr<ConnCore>& conn);
  void on_timer(const std::shared_ptr<ConnCore>& conn);
  std::string close_text(ConnCore& conn) const;

  mutable std::mutex mutex_;
  asio::strand<asio::any_io_executor> strand_;
  platform::UdpSocket socket_;
  std::unique_ptr<TlsContext> tls_;
  TransportConfig config_;
  base::SecretArray<32> reset_secret_;
  bool closed_ = false;
  bool write_blocked_ = false;
  bool segmented_sends_ = true;  // until the kernel refuses one

  std::unordered_map<std::string, std::shared_ptr<ConnCore>> routes_;
  std::vector<std::shared_ptr<ConnCore>> connections_;
  std::vector<runtime::WakerPtr> pending_wakes_;
  std::vector<std::shared_ptr<ConnCore>> touched_;
  platform::UdpEndpoint bound_;
  base::Bytes rx_buffer_;
  base::Bytes tx_buffer_;
};

// Monotonic time in nanoseconds, the clock every ngtcp2 call is given.
ngtcp2_tstamp now_ts();
ngtcp2_duration to_ns(std::chrono::milliseconds d);
// "error code N", as close and reset reasons name a peer's code.
std::string error_code_text(std::uint64_t code);

}  // namespace zentra::transport::detail
