#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/peer_owner.hpp"
#include "platform/unique_fd.hpp"

namespace zentra::platform {
namespace {

using Endpoint = asio::ip::tcp::endpoint;

// Every TCP state: the peer's socket may have sent its FIN already.
constexpr std::uint32_t kAllTcpStates = ~0U;
// One answer (a message of a few hundred bytes) or one error.
constexpr std::size_t kReplyBufferBytes = 8192;
constexpr std::uint32_t kRequestSequence = 1;
constexpr const char* kTcp4Table = "/proc/net/tcp";
constexpr const char* kTcp6Table = "/proc/net/tcp6";
// The columns of a /proc/net/tcp line that matter here.
constexpr std::size_t kLocalColumn = 1;
constexpr std::size_t kRemoteColumn = 2;
constexpr std::size_t kStateColumn = 3;
constexpr std::size_t kUidColumn = 7;
constexpr std::size_t kInodeColumn = 9;
// The table's state of a TIME-WAIT socket (hex, as printed).
constexpr std::string_view kTimeWaitText = "06";
// A socket in TIME-WAIT, or a connection request not yet a socket, is the
// kernel's alone: it reports uid 0 and no inode for it.
constexpr std::uint8_t kNewSynReceived = 12;

std::string os_text(int error) {
  return std::generic_category().message(error);
}

// An address as the kernel stores it: 4 bytes for IPv4, 16 for IPv6.
std::vector<unsigned char> address_bytes(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return {bytes.begin(), bytes.end()};
  }
  const auto bytes = address.to_v6().to_bytes();
  return {bytes.begin(), bytes.end()};
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

DiagRequest diag_request(const Endpoint& ours, const Endpoint& peer) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = kRequestSequence;
  request.body.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = kAllTcpStates;
  // The peer's socket: its own (source) end is the peer's endpoint.
  request.body.id.idiag_sport = htons(peer.port());
  request.body.id.idiag_dport = htons(ours.port());
  const auto source = address_bytes(peer.address());
  const auto destination = address_bytes(ours.address());
  std::memcpy(request.body.id.idiag_src, source.data(), source.size());
  std::memcpy(request.body.id.idiag_dst, destination.data(), destination.size());
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// Only a socket that a process holds has an owner. Once the peer has closed
// its end, the kernel keeps the socket on its own (FIN-WAIT-2, then
// TIME-WAIT) and reports uid 0 for it: taken as an owner, that would make
// any user's closed connection root's.
bool held_by_a_process(std::uint8_t state, std::uint64_t inode) {
  return inode != 0 && state != TCP_TIME_WAIT && state != kNewSynReceived;
}

// Why the kernel's socket diagnostics gave no owner. `unheld`: it found the
// peer's socket and no process holds it, which the table can only confirm.
struct DiagFailure {
  std::string cause;
  bool unheld = false;
};
using DiagAnswer = std::expected<std::uint32_t, DiagFailure>;

DiagAnswer diag_error(std::string_view cause) {
  return std::unexpected(DiagFailure{std::string(cause)});
}

// The owner from the kernel's answer to one exact-socket request.
DiagAnswer parse_diag_reply(std::span<const unsigned char> reply) {
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
  auto length = static_cast<std::uint32_t>(reply.size());
  for (; NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_seq != kRequestSequence) continue;
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return diag_error("short error");
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      return diag_error(error->error == -ENOENT ? "no socket has that address pair"
                                                : os_text(-error->error));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return diag_error("short answer");
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (!held_by_a_process(socket->idiag_state, socket->idiag_inode)) {
      return std::unexpected(
          DiagFailure{"no process holds the peer's socket (it has closed)", true});
    }
    return socket->idiag_uid;
  }
  return diag_error("no answer");
}

DiagAnswer owner_from_diag(const Endpoint& ours, const Endpoint& peer) {
  const UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket) return diag_error(os_text(errno));
  const timeval timeout{.tv_sec = 0,
                        .tv_usec = std::chrono::microseconds(kPeerOwnerReplyTimeout).count()};
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0)
    return diag_error(os_text(errno));
  const DiagRequest request = diag_request(ours, peer);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), &request, sizeof(request), 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return diag_error(os_text(errno));
  alignas(nlmsghdr) std::array<unsigned char, kReplyBufferBytes> reply{};
  const ssize_t received = ::recv(socket.get(), reply.data(), reply.size(), 0);
  if (received < 0) {
    return diag_error(errno == EAGAIN || errno == EWOULDBLOCK ? "the kernel did not answer in time"
                                                              : os_text(errno));
  }
  return parse_diag_reply(std::span(reply.data(), static_cast<std::size_t>(received)));
}

// An endpoint as /proc/net/tcp{,6} prints it: each 32-bit word of the
// address in the machine's byte order, then the port, in upper-case hex.
std::string table_text(const std::vector<unsigned char>& address, std::uint16_t port) {
  std::string text;
  for (std::size_t at = 0; at < address.size(); at += sizeof(std::uint32_t)) {
    std::uint32_t word = 0;
    std::memcpy(&word, address.data() + at, sizeof(word));
    std::array<char, 9> hex{};
    std::snprintf(hex.data(), hex.size(), "%08X", word);
    text += hex.data();
  }
  std::array<char, 6> hex{};
  std::snprintf(hex.data(), hex.size(), ":%04X", port);
  return text + hex.data();
}

// A v4 address as a dual-stack IPv6 socket holds it.
std::vector<unsigned char> v4_mapped(const asio::ip::address& address) {
  return address_bytes(asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()));
}

std::optional<std::uint32_t> owner_in_table(const char* table, const std::string& local,
                                            const std::string& remote) {
  std::ifstream lines(table);
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream columns(line);
    std::vector<std::string> fields;
    for (std::string field; fields.size() <= kInodeColumn && columns >> field;)
      fields.push_back(field);
    if (fields.size() <= kInodeColumn) continue;
    if (fields[kLocalColumn] != local || fields[kRemoteColumn] != remote) continue;
    // A TIME-WAIT row or one without an inode is held by no process.
    if (fields[kStateColumn] == kTimeWaitText || fields[kInodeColumn] == "0") return std::nullopt;
    try {
      return static_cast<std::uint32_t>(std::stoul(fields[kUidColumn]));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// The peer's socket is the line whose local end is the peer's endpoint and
// whose remote end is ours; an IPv4 pair may be held by a dual-stack socket.
std::optional<std::uint32_t> peer_owner_from_tcp_table(const Endpoint& ours, const Endpoint& peer) {
  const auto local = table_text(address_bytes(peer.address()), peer.port());
  const auto remote = table_text(address_bytes(ours.address()), ours.port());
  if (peer.address().is_v6()) return owner_in_table(kTcp6Table, local, remote);
  if (auto owner = owner_in_table(kTcp4Table, local, remote)) return owner;
  return owner_in_table(kTcp6Table, table_text(v4_mapped(peer.address()), peer.port()),
                        table_text(v4_mapped(ours.address()), ours.port()));
}

std::expected<std::uint32_t, PeerOwnerError> loopback_peer_owner(const Endpoint& ours,
                                                                 const Endpoint& peer) {
  if (ours.address().is_v4() != peer.address().is_v4())
    return std::unexpected(PeerOwnerError("the two ends' addresses are of different kinds"));
  const auto owner = owner_from_diag(ours, peer);
  if (owner) return *owner;
  const std::string diag_text = "socket diagnostics: " + owner.error().cause;
  // The table could only say the same.
  if (owner.error().unheld) return std::unexpected(PeerOwnerError(diag_text));
  if (auto listed = peer_owner_from_tcp_table(ours, peer)) return *listed;
  return std::unexpected(PeerOwnerError(diag_text + "; not listed in " +
                                        (peer.address().is_v4() ? kTcp4Table : kTcp6Table) +
                                        " either"));
}

}  // namespace zentra::platform
