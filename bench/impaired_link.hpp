// A UDP relay that plays a wide-area link between a viewer and the host on
// loopback (this machine's kernel has no traffic shaper): a fixed one-way
// delay, random loss and a bandwidth cap with a bounded drop-tail queue, the
// same in both directions. The viewer sends to `port()`; the relay forwards
// to the host's listener from a socket of its own and sends the host's
// answers back to the viewer. It runs on a thread of its own.
//
// Both of its sockets use this machine's own network address when it has
// one: to the host and the viewer it is then a network peer, whose datagrams
// are network-sized (a loopback peer gets loopback-sized ones), and the relay
// drops anything longer than the link's MTU, as a real path would.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <thread>

#include "base/bytes.hpp"
#include "runtime/asio.hpp"
#include "support/network_address.hpp"

namespace zentra::bench {

struct LinkShape {
  std::chrono::microseconds one_way_delay{30'000};
  double loss = 0.005;
  double bytes_per_second = 12.5e6;  // 100 Mbit/s
  // A datagram that would wait longer than this for the link is dropped,
  // as a router's queue overflows.
  std::chrono::microseconds max_queue{60'000};
  std::uint32_t seed = 1;
  // The longest UDP payload the link carries (a 1500-byte IPv4 MTU).
  std::size_t max_payload = 1472;
};

class ImpairedLink {
 public:
  using Clock = std::chrono::steady_clock;
  using udp = asio::ip::udp;

  // `host_port`: the host's listener on all addresses.
  ImpairedLink(std::uint16_t host_port, const LinkShape& shape)
      : shape_(shape),
        address_(zentra::testing::network_address().value_or(asio::ip::address_v4::loopback())),
        host_(address_, host_port),
        random_(shape.seed),
        front_(io_, udp::endpoint(address_, 0)),
        back_(io_, udp::endpoint(address_, 0)),
        up_(io_, back_),
        down_(io_, front_) {
    for (auto* socket : {&front_, &back_}) {
      socket->set_option(asio::socket_base::receive_buffer_size(kSocketBuffer));
      socket->set_option(asio::socket_base::send_buffer_size(kSocketBuffer));
    }
    receive(front_, up_, true);
    receive(back_, down_, false);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ImpairedLink() {
    io_.stop();
    thread_.join();
  }
  ImpairedLink(const ImpairedLink&) = delete;
  ImpairedLink& operator=(const ImpairedLink&) = delete;

  std::uint16_t port() const { return front_.local_endpoint().port(); }
  udp::endpoint address() const { return front_.local_endpoint(); }
  // Datagrams dropped at random, and by the full queue.
  std::uint64_t lost() const { return lost_.load(); }
  std::uint64_t overflowed() const { return overflowed_.load(); }
  std::uint64_t forwarded() const { return forwarded_.load(); }
  std::uint64_t oversized() const { return oversized_.load(); }
  // False when the machine has no network address: the relay then runs on
  // loopback, its peers send loopback-sized datagrams and no MTU is applied.
  bool on_network_address() const { return !address_.is_loopback(); }

  // The least time `bytes` sent at once take to arrive: the delay plus
  // their time on the link.
  std::chrono::microseconds delivery_limit(std::size_t bytes) const {
    return shape_.one_way_delay + std::chrono::microseconds(static_cast<std::int64_t>(
                                      static_cast<double>(bytes) / shape_.bytes_per_second * 1e6));
  }

 private:
  static constexpr int kSocketBuffer = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxDatagram = 65536;

  struct Packet {
    Clock::time_point due;
    base::Bytes bytes;
  };
  // One direction of the link: its queue in arrival order (the delay is
  // fixed, so that is also delivery order) and when the link is next free.
  struct Direction {
    Direction(asio::io_context& io, udp::socket& out) : out(out), timer(io) {}
    udp::socket& out;
    std::optional<udp::endpoint> to;
    // Each direction reads into its own buffer: both reads are pending at once.
    std::array<std::uint8_t, kMaxDatagram> buffer{};
    udp::endpoint sender;
    std::deque<Packet> queue;
    asio::steady_timer timer;
    Clock::time_point link_free{};
  };

  void receive(udp::socket& socket, Direction& direction, bool from_viewer) {
    socket.async_receive_from(
        asio::buffer(direction.buffer), direction.sender,
        [this, &socket, &direction, from_viewer](error_code ec, std::size_t n) {
          if (ec == asio::error::operation_aborted) return;
          if (!ec) {
            if (from_viewer) {
              viewer_ = direction.sender;
              direction.to = host_;
            } else {
              direction.to = viewer_;
            }
            enqueue(direction, base::ByteView(direction.buffer.data(), n));
          }
          receive(socket, direction, from_viewer);
        });
  }

  void enqueue(Direction& direction, base::ByteView datagram) {
    if (!direction.to) return;
    if (on_network_address() && datagram.size() > shape_.max_payload) {
      ++oversized_;
      return;
    }
    if (std::uniform_real_distribution<double>(0, 1)(random_) < shape_.loss) {
      ++lost_;
      return;
    }
    const auto now = Clock::now();
    const auto start = std::max(now, direction.link_free);
    if (start - now > shape_.max_queue) {
      ++overflowed_;
      return;
    }
    const auto on_link = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(datagram.size()) / shape_.bytes_per_second));
    direction.link_free = start + on_link;
    const bool idle = direction.queue.empty();
    direction.queue.push_back({direction.link_free + shape_.one_way_delay,
                               base::Bytes(datagram.begin(), datagram.end())});
    if (idle) arm(direction);
  }

  void arm(Direction& direction) {
    direction.timer.expires_at(direction.queue.front().due);
    direction.timer.async_wait([this, &direction](error_code ec) {
      if (ec) return;
      const auto now = Clock::now();
      while (!direction.queue.empty() && direction.queue.front().due <= now) {
        error_code ignored;
        direction.out.send_to(asio::buffer(direction.queue.front().bytes), *direction.to, 0,
                              ignored);
        ++forwarded_;
        direction.queue.pop_front();
      }
      if (!direction.queue.empty()) arm(direction);
    });
  }

  LinkShape shape_;
  asio::ip::address address_;
  udp::endpoint host_;
  udp::endpoint viewer_;
  std::mt19937 random_;
  asio::io_context io_;
  udp::socket front_;  // faces the viewer
  udp::socket back_;   // faces the host
  Direction up_;       // viewer to host
  Direction down_;     // host to viewer
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> overflowed_{0};
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> oversized_{0};
  std::thread thread_;
};

}  // namespace zentra::bench
