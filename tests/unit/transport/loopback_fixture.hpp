// A host endpoint on 127.0.0.1 and test viewers against it, with a runtime of
// two workers like the host's. Waits are bounded generously so a broken
// transport fails a test instead of hanging the suite.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <variant>

#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "tools/test_viewer/test_viewer.hpp"
#include "transport/endpoint.hpp"
#include "transport/framed_stream.hpp"
#include "transport/viewer_verifier.hpp"

namespace zentra::transport::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;

class LoopbackFixture : public ::testing::Test {
 public:
  // Shorter than the production handshake timeout so refusals that leave a
  // half-open handshake on the host still surface within kWait.
  static TransportConfig test_config() {
    TransportConfig config = quic_transport_config();
    config.handshake_timeout = 3s;
    return config;
  }

 protected:
  void start(const TransportConfig& config = test_config()) {
    auto endpoint = build_server_endpoint(
        runtime_->executor(), {asio::ip::address_v4::loopback(), 0}, host_, allow_, config);
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    address_ = {asio::ip::address_v4::loopback(), endpoint->local_address()->port()};
    endpoint_.emplace(std::move(*endpoint));
  }

  void allow(std::set<PublicKey> keys) { allow_->replace(std::move(keys)); }

  ClientOptions viewer_options(const TransportConfig& config = test_config()) const {
    ClientOptions options;
    options.key = viewer_.clone();
    options.host_key = host_.public_key;
    options.config = config;
    return options;
  }

  // Runs `task` on the runtime's workers (where every transport wake-up is
  // delivered) and waits for it; results need not be default-constructible.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto wrapped = asio::co_spawn(
        runtime_->executor(),
        [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
          co_return co_await std::move(inner);
        }(std::move(task)),
        asio::use_future);
    return std::move(*wrapped.get());
  }
  void run(asio::awaitable<void> task) {
    asio::co_spawn(runtime_->executor(), std::move(task), asio::use_future).get();
  }

  std::expected<std::unique_ptr<tools::TestViewer>, TransportError> connect(ClientOptions options) {
    return run(tools::TestViewer::connect(runtime_->executor(), address_, std::move(options)));
  }

  // What accept_connection returns, or nothing at all when kWait passed.
  std::optional<ServerEndpoint::AcceptOutput> accept() {
    auto got = run(runtime::select(endpoint_->accept(), runtime::sleep_branch(kWait)));
    if (std::holds_alternative<runtime::Elapsed>(got)) return std::nullopt;
    return std::move(std::get<ServerEndpoint::AcceptOutput>(got));
  }

  // An admitted viewer with its control stream open on both sides: the
  // viewer opened it with a Ping, which the host has read.
  struct Pair {
    std::unique_ptr<tools::TestViewer> viewer;
    Connected host;
    ControlStream stream;
    proto::FrameBuffer buffer;
  };
  Pair connect_pair(const TransportConfig& viewer_config = test_config()) {
    allow({viewer_.public_key});
    auto viewer = connect(viewer_options(viewer_config));
    EXPECT_TRUE(viewer) << viewer.error().message();
    auto accepted = accept();
    EXPECT_TRUE(accepted && *accepted && **accepted);
    Pair pair{std::move(*viewer), std::move(***accepted), {}, {}};
    EXPECT_TRUE(run(pair.viewer->open_control_stream()));
    EXPECT_TRUE(run(pair.viewer->send(ping(1))));
    auto stream = run(accept_control_stream(pair.host.connection));
    EXPECT_TRUE(stream) << stream.error().message();
    pair.stream = std::move(*stream);
    auto first = host_recv(pair);
    EXPECT_TRUE(first && *first && **first == ping(1));
    return pair;
  }

  // The host's next message on the pair's stream, bounded by kWait.
  std::optional<RecvOutput> host_recv(Pair& pair) {
    auto got = run(
        runtime::select(next_message(pair.stream.recv, pair.buffer), runtime::sleep_branch(kWait)));
    if (std::holds_alternative<runtime::Elapsed>(got)) return std::nullopt;
    return std::move(std::get<RecvOutput>(got));
  }

  static proto::Envelope ping(std::uint64_t nonce) {
    return proto::Envelope{proto::Ping{nonce, 0}};
  }

  std::unique_ptr<runtime::Runtime> runtime_ = std::move(*runtime::Runtime::build(2));
  DeviceKeypair host_ = tools::random_keypair();
  DeviceKeypair viewer_ = tools::random_keypair();
  SharedAllowList allow_ = make_allow_list();
  std::optional<ServerEndpoint> endpoint_;
  asio::ip::udp::endpoint address_;
};

}  // namespace zentra::transport::testing
