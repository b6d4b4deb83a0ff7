// Internal to the transport: the host's role on the QUIC engine. It admits
// handshakes within bounds (Retry, per-address caps, a table with eviction),
// answers strangers (version negotiation, stateless reset) and queues admitted
// viewers for ServerEndpoint's accept loop, all under the endpoint's lock.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "transport/endpoint.hpp"
#include "transport/endpoint_core.hpp"

namespace zentra::transport::detail {

using AcceptItem = std::variant<std::shared_ptr<QuicConnection>, TransportError>;

class ServerCore final : public EndpointCore {
 public:
  ServerCore(const asio::any_io_executor& executor, std::unique_ptr<TlsContext> tls,
             const TransportConfig& config);

  std::optional<ServerEndpoint::AcceptOutput> poll_accept();
  void arm_accept(const runtime::WakerPtr& waker);
  std::size_t pending_handshakes() const;

 private:
  void on_foreign_version(const ngtcp2_version_cid& vc, std::size_t size,
                          const platform::UdpEndpoint& remote,
                          const std::optional<asio::ip::address>& local) override;
  void on_unrouted(const ngtcp2_version_cid& vc, base::ByteView data,
                   const platform::UdpEndpoint& remote,
                   const std::optional<asio::ip::address>& local) override;
  void on_packet_read(const std::shared_ptr<QuicConnection>& conn) override;
  void on_ended(QuicConnection& conn) override;
  void on_closed() override;

  // A handshake in progress: one slot of the table, counted against its
  // source address.
  struct Handshake {
    std::shared_ptr<QuicConnection> conn;
    asio::ip::address source;
    bool address_validated = false;  // it echoed a valid Retry token
  };

  std::shared_ptr<QuicConnection> accept_new(base::ByteView data,
                                             const platform::UdpEndpoint& remote,
                                             const std::optional<asio::ip::address>& local);
  void send_retry(const ngtcp2_pkt_hd& hd, const platform::UdpEndpoint& remote,
                  const std::optional<asio::ip::address>& local);
  // Checks the Retry token of `hd`: the original destination id when it is
  // ours, unexpired and bound to `remote`.
  std::optional<ngtcp2_cid> check_retry_token(const ngtcp2_pkt_hd& hd,
                                              const platform::UdpEndpoint& remote) const;
  std::size_t handshakes_from(const asio::ip::address& source) const;
  // Frees a slot of the full table for a newcomer from `source` (`proved`:
  // it echoed a Retry token); false when it must wait.
  bool make_room(const asio::ip::address& source, bool proved);
  // Drops the oldest pending handshake that is `eligible`; false when none is.
  bool evict_oldest(const std::function<bool(const Handshake&)>& eligible);
  void send_stateless_reset(base::ByteView dcid, std::size_t incoming_size,
                            const platform::UdpEndpoint& remote,
                            const std::optional<asio::ip::address>& local);
  void admit(const std::shared_ptr<QuicConnection>& conn);
  void push_accept(AcceptItem item);
  bool holds_handshake_slot(const QuicConnection& conn) const;
  // Frees the slot `conn` holds; false when it holds none (admitted).
  bool release_handshake_slot(const QuicConnection& conn);

  base::SecretArray<32> token_secret_;  // keys the Retry tokens
  std::vector<Handshake> handshakes_;   // in arrival order
  std::map<asio::ip::address, std::size_t> handshakes_per_source_;
  std::deque<AcceptItem> accept_queue_;
  runtime::WakerList accept_wakers_;
};

}  // namespace zentra::transport::detail
