// Internal to the transport: the QUIC engine's endpoint. It owns the socket,
// routes datagrams to its QuicConnections by connection id and sends what they
// write; a role (the host's ServerCore, the test client's) derives from it.
// One mutex guards it, its role and all its connections (Locked).
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "platform/udp_datagram.hpp"
#include "runtime/waker.hpp"
#include "transport/quic_connection.hpp"
#include "transport/tls_context.hpp"
#include "transport/transport_config.hpp"
#include "transport/transport_error.hpp"
#include "transport/transport_stats.hpp"

namespace zentra::transport {
class EndpointProbe;
}

namespace zentra::transport::detail {

// One connection-id length for every id an endpoint issues, so a short
// header packet can be routed before it is decrypted.
inline constexpr std::size_t kCidLength = 18;

// The routing key of a connection id.
std::string route_key(base::ByteView cid);

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  virtual ~EndpointCore();
  EndpointCore(const EndpointCore&) = delete;
  EndpointCore& operator=(const EndpointCore&) = delete;

  // Holds the endpoint's lock: socket reads and timers take it on the
  // endpoint's strand, the application's calls from any thread. The wake-ups
  // gathered meanwhile run once it is released.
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

  // --- Any thread; each takes the lock ---
  // Binds and starts reading. An `Io` error leaves nothing bound.
  std::expected<void, TransportError> open(const platform::UdpEndpoint& address);
  void close(std::uint64_t code, std::string_view reason);
  std::expected<platform::UdpEndpoint, TransportError> local_address() const;
  std::vector<TransportStats> connection_stats() const;

  // --- For the connections it runs, lock held ---
  const TransportConfig& config() const { return config_; }
  const TlsContext& tls() const { return *tls_; }
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  bool closed() const { return closed_; }
  // Scratch space for outgoing datagrams.
  base::Bytes& tx_buffer() { return tx_buffer_; }
  // The address of ours a datagram came in on (`local`, else the bound one).
  platform::UdpEndpoint local_endpoint(const std::optional<asio::ip::address>& local) const;
  // One datagram; false when the socket buffer is full.
  bool send_raw(base::ByteView packet, const platform::UdpEndpoint& to,
                const std::optional<asio::ip::address>& from);
  // `packets` of `segment_size` bytes each (the last may be shorter) in as
  // few system calls as the kernel allows; returns the bytes it took.
  std::size_t send_run(base::ByteView packets, std::size_t segment_size,
                       const platform::UdpEndpoint& to,
                       const std::optional<asio::ip::address>& from);
  // The socket is full: one wait for it to become writable, however many
  // connections found it full; the wake-up then serves them all.
  void block_writes();
  bool writes_blocked() const { return write_blocked_; }
  bool make_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const;
  void add_route(const std::string& key, const std::shared_ptr<QuicConnection>& conn);
  void remove_route(const std::string& key);
  // To be written after the current batch of datagrams.
  void touch(const std::shared_ptr<QuicConnection>& conn);
  // Forgets a connection that has ended (or is dropped): its routes, its
  // place in the table.
  void remove_connection(const std::shared_ptr<QuicConnection>& conn);
  // Wakes the list's wakers once the lock is released.
  void wake_later(runtime::WakerList& wakers);

  // --- What the role decides at a connection's milestones, lock held ---
  // The path a packet of `conn` is read on: by default the one the datagram
  // came in on.
  virtual void adjust_read_path(const QuicConnection& conn, ngtcp2_path& path) const;
  // A packet of `conn` was read without error.
  virtual void on_packet_read(const std::shared_ptr<QuicConnection>& conn);
  // The peer confirmed the handshake.
  virtual void on_confirmed(QuicConnection& conn);
  // `conn` has just ended (its reason is set); its wakers run next.
  virtual void on_ended(QuicConnection& conn);

 protected:
  // Only a role makes one.
  EndpointCore(const asio::any_io_executor& executor, std::unique_ptr<TlsContext> tls,
               const TransportConfig& config);

  // What the role does with strangers (lock held). A datagram of a version
  // this endpoint does not speak, or one no connection claims, is dropped
  // unless the role answers it.
  virtual void on_foreign_version(const ngtcp2_version_cid& vc, std::size_t size,
                                  const platform::UdpEndpoint& remote,
                                  const std::optional<asio::ip::address>& local);
  virtual void on_unrouted(const ngtcp2_version_cid& vc, base::ByteView data,
                           const platform::UdpEndpoint& remote,
                           const std::optional<asio::ip::address>& local);
  // The endpoint is closing: every connection is gone, the socket closed.
  virtual void on_closed();

  // Pieces the roles build their connections from (lock held).
  std::shared_ptr<QuicConnection> new_connection(const platform::UdpEndpoint& remote,
                                                 const std::optional<asio::ip::address>& local);
  void fill_settings(ngtcp2_settings& settings) const;
  void fill_params(ngtcp2_transport_params& params) const;
  void add_connection(const std::shared_ptr<QuicConnection>& conn);

  const platform::UdpEndpoint& bound() const { return bound_; }

 private:
  // Feeds datagrams to an endpoint in tests.
  friend class transport::EndpointProbe;

  // Runs `ready` on the strand once the socket is ready for `wait`.
  void wait_socket(asio::socket_base::wait_type wait, void (EndpointCore::*ready)());
  void arm_read();
  void on_readable();
  void on_writable();
  void handle_datagram(base::ByteView data, const platform::UdpEndpoint& remote,
                       const std::optional<asio::ip::address>& local);
  void flush_touched();

  mutable std::mutex mutex_;
  asio::strand<asio::any_io_executor> strand_;
  platform::UdpSocket socket_;
  std::unique_ptr<TlsContext> tls_;
  TransportConfig config_;
  base::SecretArray<32> reset_secret_;
  bool closed_ = false;
  bool write_blocked_ = false;
  bool segmented_sends_ = true;  // until the kernel refuses one

  std::unordered_map<std::string, std::shared_ptr<QuicConnection>> routes_;
  // In arrival order.
  std::vector<std::shared_ptr<QuicConnection>> connections_;
  std::vector<runtime::WakerPtr> pending_wakes_;
  std::vector<std::shared_ptr<QuicConnection>> touched_;
  platform::UdpEndpoint bound_;
  base::Bytes rx_buffer_;
  base::Bytes tx_buffer_;
};

}  // namespace zentra::transport::detail
