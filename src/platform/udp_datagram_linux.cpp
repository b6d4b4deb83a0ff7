#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/udp_datagram.hpp"

namespace zentra::platform {
namespace {

error_code errno_code() {
  return error_code(errno, asio::error::get_system_category());
}

// Room for one IPv4 or IPv6 packet-info control message.
constexpr std::size_t kControlSize =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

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
    }
  }
  return out;
}

error_code send_datagram(UdpSocket& socket, base::ByteView datagram, const UdpEndpoint& remote,
                         const std::optional<asio::ip::address>& local) {
  alignas(cmsghdr) unsigned char control[kControlSize] = {};
  iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(remote.data());
  msg.msg_namelen = static_cast<socklen_t>(remote.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (local && !local->is_unspecified()) {
    msg.msg_control = control;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    if (local->is_v4() && remote.address().is_v4()) {
      in_pktinfo info{};
      const auto bytes = local->to_v4().to_bytes();
      std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(info));
      std::memcpy(CMSG_DATA(c), &info, sizeof(info));
      msg.msg_controllen = CMSG_SPACE(sizeof(info));
    } else if (local->is_v6() && remote.address().is_v6()) {
      in6_pktinfo info{};
      const auto bytes = local->to_v6().to_bytes();
      std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(info));
      std::memcpy(CMSG_DATA(c), &info, sizeof(info));
      msg.msg_controllen = CMSG_SPACE(sizeof(info));
    } else {
      msg.msg_control = nullptr;
    }
  }
  ssize_t n;
  do {
    n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return errno_code();
  }
  return {};
}

}  // namespace zentra::platform
