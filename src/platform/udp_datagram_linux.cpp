#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/udp_datagram.hpp"

namespace zentra::platform {
namespace {

error_code errno_code() {
  return error_code(errno, asio::error::get_system_category());
}

// Room for one IPv4 or IPv6 packet-info control message and one UDP
// segment-size message (a 16-bit value when sending, an int when received).
constexpr std::size_t kControlSize =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int));

struct SendMessage {
  alignas(cmsghdr) unsigned char control[kControlSize] = {};
  iovec iov{};
  msghdr msg{};
};

// Fills `m` for one send of `data` to `remote`, from `local` when given, and
// with a segment size when `segment_size` is non-zero.
void prepare_send(SendMessage& m, base::ByteView data, const UdpEndpoint& remote,
                  const std::optional<asio::ip::address>& local, std::size_t segment_size) {
  m.iov = {const_cast<std::uint8_t*>(data.data()), data.size()};
  m.msg.msg_name = const_cast<sockaddr*>(remote.data());
  m.msg.msg_namelen = static_cast<socklen_t>(remote.size());
  m.msg.msg_iov = &m.iov;
  m.msg.msg_iovlen = 1;
  m.msg.msg_control = m.control;
  m.msg.msg_controllen = sizeof(m.control);
  std::size_t used = 0;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  auto add = [&](int level, int type, const void* value, std::size_t size) {
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(c), value, size);
    used += CMSG_SPACE(size);
    c = CMSG_NXTHDR(&m.msg, c);
  };
  if (local && !local->is_unspecified()) {
    if (local->is_v4() && remote.address().is_v4()) {
      in_pktinfo info{};
      const auto bytes = local->to_v4().to_bytes();
      std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
      add(IPPROTO_IP, IP_PKTINFO, &info, sizeof(info));
    } else if (local->is_v6() && remote.address().is_v6()) {
      in6_pktinfo info{};
      const auto bytes = local->to_v6().to_bytes();
      std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
      add(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info));
    }
  }
  if (segment_size != 0) {
    const auto size = static_cast<std::uint16_t>(segment_size);
    add(IPPROTO_UDP, UDP_SEGMENT, &size, sizeof(size));
  }
  m.msg.msg_controllen = used;
  if (used == 0) m.msg.msg_control = nullptr;
}

ssize_t send_message(UdpSocket& socket, const msghdr& msg) {
  ssize_t n;
  do {
    n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

error_code enable_packet_info(UdpSocket& socket) {
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return ec;
  const int on = 1;
  const int fd = socket.native_handle();
  const bool v6 = socket.local_endpoint(ec).protocol() == asio::ip::udp::v6();
  if (ec) return ec;
  const int rc = v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on))
                    : ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  if (rc != 0) return errno_code();
  return {};
}

bool enable_receive_coalescing(UdpSocket& socket) {
  const int on = 1;
  return ::setsockopt(socket.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

std::expected<ReceivedDatagram, error_code> receive_datagram(UdpSocket& socket,
                                                             std::span<std::uint8_t> buffer) {
  UdpEndpoint remote;
  alignas(cmsghdr) unsigned char control[kControlSize];
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = remote.data();
  msg.msg_namelen = static_cast<socklen_t>(remote.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(asio::error::would_block);
    return std::unexpected(errno_code());
  }
  if (msg.msg_flags & MSG_TRUNC) return std::unexpected(asio::error::message_size);
  remote.resize(msg.msg_namelen);

  ReceivedDatagram out;
  out.size = static_cast<std::size_t>(n);
  out.remote = remote;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi_addr, bytes.size());
      out.local = asio::ip::address_v4(bytes);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
      out.local = asio::ip::address_v6(bytes);
    } else if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
      if (segment > 0 && static_cast<std::size_t>(segment) < out.size) {
        out.segment_size = static_cast<std::size_t>(segment);
      }
    }
  }
  return out;
}

error_code send_datagram(UdpSocket& socket, base::ByteView datagram, const UdpEndpoint& remote,
                         const std::optional<asio::ip::address>& local) {
  SendMessage m;
  prepare_send(m, datagram, remote, local, 0);
  if (send_message(socket, m.msg) < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return errno_code();
  }
  return {};
}

error_code send_segmented(UdpSocket& socket, base::ByteView datagrams, std::size_t segment_size,
                          const UdpEndpoint& remote,
                          const std::optional<asio::ip::address>& local) {
  if (segment_size == 0 || segment_size > UINT16_MAX ||
      datagrams.size() > segment_size * kMaxSegments) {
    return asio::error::invalid_argument;
  }
  SendMessage m;
  // A single datagram needs no segmentation, which keeps it working on
  // kernels without the option.
  prepare_send(m, datagrams, remote, local, datagrams.size() > segment_size ? segment_size : 0);
  if (send_message(socket, m.msg) < 0) {
    switch (errno) {
      case EAGAIN:
        return asio::error::would_block;
      // Kernels before 4.18 do not know the option; a route or device
      // without checksum offload cannot segment (EIO).
      case EINVAL:
      case EIO:
      case ENOPROTOOPT:
      case EOPNOTSUPP:
        return asio::error::operation_not_supported;
      default:
        return errno_code();
    }
  }
  return {};
}

}  // namespace zentra::platform
