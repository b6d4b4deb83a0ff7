// Handshake floods for tests and benchmarks: real viewers' first Initials,
// caught on a socket that never answers, replayed into a host endpoint from
// ever new forged source addresses or from one chosen address. Used by the
// endpoint tests and the transport benchmark.
#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "half_open_relay.hpp"
#include "runtime/runtime.hpp"
#include "support/transport/endpoint_probe.hpp"
#include "support/transport/quic_client.hpp"
#include "transport/endpoint.hpp"

namespace zentra::transport::testing {

using namespace std::chrono_literals;

inline constexpr auto kCaptureWait = 10s;

// The first Initial of each of `count` real viewers, caught on a socket that
// never answers: replayable handshake openers with distinct connection ids,
// as an attacker would capture them.
inline std::vector<base::Bytes> capture_initials(runtime::Runtime& runtime,
                                                 const std::function<ClientOptions()>& make_options,
                                                 std::size_t count) {
  asio::io_context context;
  asio::ip::udp::socket socket(context, {asio::ip::address_v4::loopback(), 0});
  const asio::ip::udp::endpoint sink(asio::ip::address_v4::loopback(),
                                     socket.local_endpoint().port());
  for (std::size_t i = 0; i < count; ++i) {
    ClientOptions options = make_options();
    options.config.handshake_timeout = 500ms;
    runtime::spawn(runtime.executor(),
                   connect_and_forget(runtime.executor(), sink, std::move(options)));
  }
  std::map<asio::ip::udp::endpoint, base::Bytes> first;
  base::Bytes datagram(65536);
  asio::ip::udp::endpoint from;
  std::function<void()> receive = [&] {
    socket.async_receive_from(asio::buffer(datagram), from, [&](error_code ec, std::size_t n) {
      if (ec) return;
      first.try_emplace(from, datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(n));
      if (first.size() < count) receive();
    });
  };
  receive();
  context.run_for(kCaptureWait);
  std::vector<base::Bytes> initials;
  for (auto& [source, bytes] : first)
    initials.push_back(std::move(bytes));
  return initials;
}

// A distinct forged source address for every index.
inline asio::ip::udp::endpoint forged_source(std::size_t index) {
  constexpr std::uint32_t kBase = 0x7f010000;  // 127.1.0.0
  constexpr std::uint16_t kPort = 40000;
  return {asio::ip::address_v4(kBase + static_cast<std::uint32_t>(index)), kPort};
}

// Replays `initials` until destroyed, the i-th from `source(i)`: by default
// from ever new forged addresses.
class InitialFlood {
 public:
  using Source = std::function<asio::ip::udp::endpoint(std::size_t)>;

  InitialFlood(ServerEndpoint& endpoint, std::vector<base::Bytes> initials,
               Source source = forged_source)
      : thread_([this, &endpoint, initials = std::move(initials),
                 source = std::move(source)](std::stop_token stop) {
          for (std::size_t i = 0; !stop.stop_requested(); ++i) {
            inject_datagram(endpoint, initials[i % initials.size()], source(i));
            sent_ = i + 1;
            std::this_thread::sleep_for(200us);
          }
        }) {}
  std::size_t sent() const { return sent_; }

 private:
  std::atomic<std::size_t> sent_ = 0;
  std::jthread thread_;
};

}  // namespace zentra::transport::testing
