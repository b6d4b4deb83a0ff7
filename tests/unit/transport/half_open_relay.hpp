// Handshakes left half-open on a host endpoint by real clients: a relay that
// forwards the clients' datagrams to the host from one socket of its own and
// passes back only the host's Retry packets (or nothing), and a flood of
// clients started through it. Every handshake comes from the relay's one
// address, as from a flooder behind a viewer's own NAT. Used by the endpoint
// tests and the transport benchmark.
#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "runtime/runtime.hpp"
#include "support/transport/quic_client.hpp"

namespace zentra::transport::testing {

using namespace std::chrono_literals;

// Counts a client for as long as it lives.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
    ++*count_;
  }
  InFlight(InFlight&& other) noexcept = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    if (count_) --*count_;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// Parameters by value: a coroutine must not refer to its caller's frame.
inline asio::awaitable<void> connect_and_forget(asio::any_io_executor executor,
                                                asio::ip::udp::endpoint host,
                                                ClientOptions options) {
  auto ignored = co_await connect_to_host(executor, host, std::move(options));
  (void)ignored;
}

inline asio::awaitable<void> connect_counted(asio::any_io_executor executor,
                                             asio::ip::udp::endpoint host, ClientOptions options,
                                             InFlight /*while connecting*/) {
  co_await connect_and_forget(std::move(executor), host, std::move(options));
}

class HalfOpenRelay {
 public:
  enum class Answers {
    none,        // the handshake stalls before the client proved its address
    retry_only,  // the client proves its address, then its handshake stalls
  };

  // `address`: the relay's own, where the host sees the clients come from.
  HalfOpenRelay(asio::ip::udp::endpoint host, Answers answers, asio::ip::address address)
      : host_(host), answers_(answers), socket_(context_, {address, 0}) {
    thread_ = std::jthread([this] { forward(); });
  }
  ~HalfOpenRelay() {
    // Wake the blocking read so the thread can end.
    stop_ = true;
    asio::ip::udp::socket waker(context_, asio::ip::udp::v4());
    waker.send_to(asio::buffer("x", 1), address());
  }
  HalfOpenRelay(const HalfOpenRelay&) = delete;
  HalfOpenRelay& operator=(const HalfOpenRelay&) = delete;

  asio::ip::udp::endpoint address() const { return socket_.local_endpoint(); }

 private:
  // Long header: flags, version (4 bytes), then each id after its length.
  static constexpr std::uint8_t kLongHeader = 0x80;
  static constexpr std::uint8_t kTypeMask = 0x30;
  static constexpr std::uint8_t kRetryType = 0x30;
  static constexpr std::size_t kDcidLengthAt = 5;
  // Clients remembered by their source id; the oldest go past this many.
  static constexpr std::size_t kMaxClients = 4096;

  static std::optional<base::Bytes> long_header_id(base::ByteView d, bool source_id) {
    if (d.size() <= kDcidLengthAt || !(d[0] & kLongHeader)) return std::nullopt;
    std::size_t at = kDcidLengthAt;
    if (source_id) {
      at += 1 + d[at];
      if (at >= d.size()) return std::nullopt;
    }
    const std::size_t length = d[at];
    if (at + 1 + length > d.size()) return std::nullopt;
    return base::Bytes(d.begin() + static_cast<std::ptrdiff_t>(at + 1),
                       d.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
  }

  void forward() {
    std::vector<std::uint8_t> datagram(65536);
    std::map<base::Bytes, asio::ip::udp::endpoint> clients;
    for (;;) {
      asio::ip::udp::endpoint from;
      error_code ec;
      const auto n = socket_.receive_from(asio::buffer(datagram), from, 0, ec);
      if (ec || stop_) return;
      const base::ByteView data(datagram.data(), n);
      if (from != host_) {
        if (auto id = long_header_id(data, true)) {
          if (clients.size() >= kMaxClients) clients.clear();
          clients[*id] = from;
        }
        socket_.send_to(asio::buffer(data.data(), data.size()), host_, 0, ec);
        continue;
      }
      if (answers_ != Answers::retry_only ||
          (data[0] & (kLongHeader | kTypeMask)) != (kLongHeader | kRetryType)) {
        continue;
      }
      // A Retry goes to the client's source id.
      if (auto id = long_header_id(data, false)) {
        if (auto it = clients.find(*id); it != clients.end()) {
          socket_.send_to(asio::buffer(data.data(), data.size()), it->second, 0, ec);
        }
      }
    }
  }

  asio::ip::udp::endpoint host_;
  Answers answers_;
  asio::io_context context_;
  asio::ip::udp::socket socket_;
  std::atomic<bool> stop_ = false;
  std::jthread thread_;
};

// Starts a client through a relay on `from` every `interval` until
// destroyed, on a runtime of its own so the host's workers only do the
// host's work. Each client gives up after `give_up`. With `max_in_flight`,
// no more clients than that live at once: on a loaded machine an unbounded
// flood outgrows its one thread, and clients that wait longer than
// `give_up` for their turn give up before they can answer a Retry.
class HalfOpenFlood {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  HalfOpenFlood(asio::ip::udp::endpoint host, HalfOpenRelay::Answers answers,
                std::function<ClientOptions()> make_options, std::chrono::microseconds interval,
                asio::ip::address from = asio::ip::address_v4::loopback(),
                std::chrono::milliseconds give_up = 1s, std::size_t max_in_flight = kUnbounded)
      : relay_(host, answers, from) {
    thread_ = std::jthread([this, make_options = std::move(make_options), interval, give_up,
                            max_in_flight](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (*in_flight_ < max_in_flight) {
          ClientOptions options = make_options();
          options.config.handshake_timeout = give_up;
          runtime::spawn(runtime_->executor(),
                         connect_counted(runtime_->executor(), relay_.address(), std::move(options),
                                         InFlight(in_flight_)));
          ++started_;
        }
        std::this_thread::sleep_for(interval);
      }
    });
  }
  std::size_t started() const { return started_; }
  asio::ip::udp::endpoint source() const { return relay_.address(); }

 private:
  std::unique_ptr<runtime::Runtime> runtime_ = std::move(*runtime::Runtime::build(1));
  HalfOpenRelay relay_;
  std::atomic<std::size_t> started_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::jthread thread_;  // stops first, then the clients' runtime goes
};

}  // namespace zentra::transport::testing
