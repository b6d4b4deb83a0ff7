#include "cloud/signal_socket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>

#include "cloud/close_frame_gate.hpp"
#include "runtime/await_result.hpp"

namespace zentra::cloud {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The gate keeps Beast from answering a server's Close frame, or a protocol
// error, with a Close frame of its own: the host sends one only on stop.
using PlainWebSocket = websocket::stream<CloseFrameGate<beast::tcp_stream>, false>;
using TlsWebSocket = websocket::stream<CloseFrameGate<http::TlsStream>, false>;

// The most a single read takes in before the message size is checked again.
constexpr std::size_t kReadPiece = 64 * 1024;

bool is_end_of_stream(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

template <class WebSocket>
class BeastSignalSocket final : public SignalSocket {
 public:
  template <class... StreamArgs>
  BeastSignalSocket(http::UrlParts url, http::SharedTlsContext tls, StreamArgs&&... stream_args)
      : tls_(std::move(tls)),
        stream_(std::forward<StreamArgs>(stream_args)...),
        url_(std::move(url)) {
    // The caller bounds every wait itself (connect, reads and the close are
    // raced against its stop signal), so Beast adds no time limit of its own.
    stream_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
    // The message size is checked by read() itself; Beast's own check would
    // end in a closing handshake that hides its cause behind the TLS shutdown.
    stream_.read_message_max(0);
    stream_.text(true);
    // Beast reports a Close frame here before it tries to answer it, which
    // the gate then refuses; the read's error is then the server's close.
    stream_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_received_ = true;
    });
  }

  asio::awaitable<std::expected<void, std::string>> connect() override {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    resolver_ = &resolver;
    auto endpoints =
        co_await resolver.async_resolve(url_.host, std::to_string(url_.port), runtime::as_expected);
    resolver_ = nullptr;
    if (aborted_) co_return std::unexpected(aborted_text());
    if (!endpoints) co_return std::unexpected(endpoints.error().message());

    auto connected =
        co_await beast::get_lowest_layer(stream_).async_connect(*endpoints, runtime::as_expected);
    if (!connected) co_return std::unexpected(connected.error().message());

    if constexpr (std::is_same_v<WebSocket, TlsWebSocket>) {
      auto& tls = stream_.next_layer().next_layer();
      if (auto ok = http::prepare_tls_stream(tls, url_.host, url_.host_is_ip); !ok) {
        co_return std::unexpected(ok.error());
      }
      auto handshake =
          co_await tls.async_handshake(asio::ssl::stream_base::client, runtime::as_expected);
      if (!handshake) {
        const error_code& ec = handshake.error();
        co_return std::unexpected(
            ec == asio::error::operation_aborted ? ec.message() : http::tls_failure_text(tls, ec));
      }
    }

    websocket::response_type response;
    auto upgraded = co_await stream_.async_handshake(response, url_.host_header, url_.target,
                                                     runtime::as_expected);
    if (!upgraded) {
      if (upgraded.error() == websocket::error::upgrade_declined) {
        co_return std::unexpected("WebSocket upgrade refused with HTTP " +
                                  std::to_string(response.result_int()));
      }
      co_return std::unexpected(upgraded.error().message());
    }
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<SignalEvent> read() override {
    while (true) {
      // Read piece by piece so that an oversized message is refused by the
      // host's own check, whose text names the limit.
      buffer_.clear();
      do {
        auto piece = co_await stream_.async_read_some(buffer_, kReadPiece, runtime::as_expected);
        if (!piece) {
          if (close_received_ || is_end_of_stream(piece.error())) co_return signal_event::Closed{};
          if (stream_.next_layer().refused_close()) co_return signal_event::Failed{refused_text()};
          co_return signal_event::Failed{piece.error().message()};
        }
        if (buffer_.size() > kSignalMessageLimit) {
          co_return signal_event::Failed{"incoming message larger than " +
                                         std::to_string(kSignalMessageLimit) + " bytes"};
        }
      } while (!stream_.is_message_done());
      if (!stream_.got_text()) continue;  // Binary messages carry nothing for the host.
      co_return signal_event::Text{beast::buffers_to_string(buffer_.data())};
    }
  }

  asio::awaitable<std::expected<void, std::string>> send_text(std::string text) override {
    auto written = co_await stream_.async_write(asio::buffer(text), runtime::as_expected);
    if (!written) co_return std::unexpected(written.error().message());
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<void> close() override {
    // An empty reason sends a Close frame without status code.
    stream_.next_layer().allow_close();
    // The outcome does not matter: the connection is dropped after it either way.
    (void)co_await stream_.async_close(websocket::close_reason{}, runtime::as_expected);
  }

  void abort() override {
    aborted_ = true;
    if (resolver_ != nullptr) resolver_->cancel();
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

 private:
  static std::string aborted_text() { return error_code(asio::error::operation_aborted).message(); }

  // Beast gave up on what the server sent and would have closed with this code.
  std::string refused_text() const {
    const auto& code = stream_.next_layer().refused_code();
    return "invalid WebSocket data from server (close code " +
           (code ? std::to_string(*code) : std::string("none")) + ")";
  }

  http::SharedTlsContext tls_;  // outlives the stream that uses it
  WebSocket stream_;
  http::UrlParts url_;
  beast::flat_buffer buffer_;
  asio::ip::tcp::resolver* resolver_ = nullptr;  // while resolving, for abort()
  bool aborted_ = false;
  bool close_received_ = false;
};

}  // namespace

std::shared_ptr<SignalSocket> make_signal_socket(const asio::any_io_executor& executor,
                                                 http::UrlParts url, http::SharedTlsContext tls) {
  if (url.tls) {
    asio::ssl::context& context = *tls;
    return std::make_shared<BeastSignalSocket<TlsWebSocket>>(std::move(url), std::move(tls),
                                                             executor, context);
  }
  return std::make_shared<BeastSignalSocket<PlainWebSocket>>(std::move(url), nullptr, executor);
}

}  // namespace zentra::cloud
