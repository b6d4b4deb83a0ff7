// Datagram I/O that knows the local address of each datagram. A UDP socket
// bound to the unspecified address (0.0.0.0) serves several interfaces, and a
// QUIC server must answer from the address the viewer wrote to; the QUIC
// endpoint reads and writes its socket through these calls.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "runtime/asio.hpp"

namespace zentra::platform {

using UdpEndpoint = asio::ip::udp::endpoint;
using UdpSocket = asio::ip::udp::socket;

// Asks the kernel to report the destination address of every received
// datagram (IP_PKTINFO / IPV6_RECVPKTINFO) and makes the socket non-blocking.
error_code enable_packet_info(UdpSocket& socket);

// Lets the kernel hand over a run of datagrams from one sender, all of one
// size but the last, in a single read (UDP GRO); `ReceivedDatagram` then
// names the segment size. False when the kernel has no such option: reads
// then bring one datagram each, which is just slower.
bool enable_receive_coalescing(UdpSocket& socket);

struct ReceivedDatagram {
  std::size_t size = 0;
  UdpEndpoint remote;
  // The address the datagram was sent to; unspecified when the kernel gave
  // none.
  asio::ip::address local;
  // Non-zero when the buffer holds several datagrams coalesced by the
  // kernel: each is this long except the last, which may be shorter.
  std::size_t segment_size = 0;
};

// One datagram (or one coalesced run) into `buffer`, without waiting:
// `asio::error::would_block` when none is queued. A datagram longer than
// `buffer` is cut and reported as an error, so a caller never parses a
// truncated packet.
std::expected<ReceivedDatagram, error_code> receive_datagram(UdpSocket& socket,
                                                             std::span<std::uint8_t> buffer);

// Sends one datagram without waiting, from `local` when given (so a reply
// leaves through the address the peer used). `asio::error::would_block` when
// the socket's send buffer is full.
error_code send_datagram(UdpSocket& socket, base::ByteView datagram, const UdpEndpoint& remote,
                         const std::optional<asio::ip::address>& local);

// At most this many datagrams go out in one segmented send.
inline constexpr std::size_t kMaxSegments = 64;

// Sends `datagrams`, consecutive datagrams of `segment_size` bytes each but
// the last (which may be shorter), with one system call through UDP
// segmentation offload (UDP_SEGMENT). The kernel queues all or none:
// `asio::error::would_block` when the send buffer is full, and
// `asio::error::operation_not_supported` when the kernel or the route
// cannot segment (send them one by one then).
error_code send_segmented(UdpSocket& socket, base::ByteView datagrams, std::size_t segment_size,
                          const UdpEndpoint& remote, const std::optional<asio::ip::address>& local);

}  // namespace zentra::platform
