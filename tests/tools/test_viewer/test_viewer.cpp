#include "tools/test_viewer/test_viewer.hpp"

#include <variant>

#include "base/random.hpp"
#include "runtime/select.hpp"
#include "transport/framed_stream.hpp"

namespace zentra::tools {

transport::DeviceKeypair random_keypair() {
  return transport::device_keypair_from_seed(base::SecretArray<transport::kEd25519KeySize>(
      base::random_array<transport::kEd25519KeySize>()));
}

TestViewer::TestViewer(transport::ClientConnected connected)
    : connection_(std::move(connected.connection)),
      host_key_(connected.host_key),
      binding_(connected.binding) {}

asio::awaitable<std::expected<std::unique_ptr<TestViewer>, transport::TransportError>>
TestViewer::connect(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                    transport::ClientOptions options) {
  auto connected = co_await transport::connect_to_host(executor, host, std::move(options));
  if (!connected) co_return std::unexpected(connected.error());
  co_return std::unique_ptr<TestViewer>(new TestViewer(std::move(*connected)));
}

asio::awaitable<TestViewer::Result> TestViewer::open_control_stream() {
  auto stream = co_await transport::open_stream(connection_);
  if (!stream) co_return std::unexpected(stream.error());
  stream_ = std::move(*stream);
  co_return Result();
}

asio::awaitable<TestViewer::Result> TestViewer::send(const proto::Envelope& envelope) {
  co_return co_await transport::send_message(stream_.send, envelope);
}

asio::awaitable<TestViewer::Result> TestViewer::send_bytes(base::ByteView bytes) {
  co_return co_await stream_.send.write_all(bytes);
}

asio::awaitable<TestViewer::Message> TestViewer::recv(std::chrono::steady_clock::duration timeout) {
  auto next = transport::next_message(stream_.recv, buffer_);
  auto deadline = runtime::sleep_for(timeout);
  auto got = co_await runtime::select(std::move(next), std::move(deadline));
  if (got.index() == 1)
    co_return std::unexpected(transport::TransportError::stream_read("timed out"));
  co_return std::move(std::get<0>(got));
}

bool TestViewer::finish() {
  return stream_.send.finish();
}

void TestViewer::freeze() {
  transport::freeze_connection(connection_);
}

}  // namespace zentra::tools
