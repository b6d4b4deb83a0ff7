// A stream layer under the signalling WebSocket that lets no Close frame out
// unless the client itself is closing. Beast answers a server's Close frame,
// and fails a connection on a protocol error, by writing a Close frame of its
// own from inside a read; the host instead drops such a connection without a
// word. The gate follows the frames the WebSocket writes (each starts with a
// header that gives its length), refuses a Close frame with an error that
// ends the pending read, and passes everything else (text, Pong) through.
// Used by the signalling socket only.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "runtime/asio.hpp"

namespace zentra::cloud {

// What the gate needs of a frame header at the start of a write.
struct OutgoingFrame {
  bool close = false;
  std::uint64_t size = 0;             // header and payload
  std::optional<std::uint16_t> code;  // a Close frame's status code, when it has one
};

// The longest frame header (2 + 8 length bytes + 4 mask bytes) and a Close
// frame's status code after it.
inline constexpr std::size_t kFrameHeadBytes = 16;

// Reads the frame that starts `head` (`got` bytes of it present); nothing
// when too little of the header is there to know its length.
std::optional<OutgoingFrame> read_outgoing_frame(
    const std::array<std::uint8_t, kFrameHeadBytes>& head, std::size_t got);

template <class Next>
class CloseFrameGate {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit CloseFrameGate(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // From now on a Close frame goes out: the client is closing on purpose.
  void allow_close() { close_allowed_ = true; }
  // The status code of a Close frame that was held back, if one was.
  const std::optional<std::uint16_t>& refused_code() const { return refused_code_; }
  bool refused_close() const { return refused_close_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // this-> spelled out: clang takes the dependent call for one needing no capture.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) { this->start_write(std::move(handler), data); },
        token, buffers);
  }

 private:
  template <class Handler, class Buffers>
  void start_write(Handler handler, const Buffers& data) {
    auto executor = asio::get_associated_executor(handler, next_.get_executor());
    if (frame_left_ == 0) {
      std::array<std::uint8_t, kFrameHeadBytes> head{};
      const std::size_t got = asio::buffer_copy(asio::buffer(head), data);
      const std::optional<OutgoingFrame> frame = read_outgoing_frame(head, got);
      if (frame && frame->close && !close_allowed_) {
        refused_close_ = true;
        refused_code_ = frame->code;
        asio::post(executor, [handler = std::move(handler)]() mutable {
          std::move(handler)(error_code(asio::error::connection_aborted), std::size_t{0});
        });
        return;
      }
      frame_left_ = frame ? frame->size : 0;
    }
    // `this` outlives the write: the signalling socket that holds the gate
    // travels with every operation started on it.
    next_.async_write_some(
        data, asio::bind_executor(executor, [this, handler = std::move(handler)](
                                                error_code ec, std::size_t written) mutable {
          frame_left_ -= std::min<std::uint64_t>(frame_left_, written);
          std::move(handler)(ec, written);
        }));
  }

  Next next_;
  std::uint64_t frame_left_ = 0;  // bytes of the frame being written still to go
  bool close_allowed_ = false;
  bool refused_close_ = false;
  std::optional<std::uint16_t> refused_code_;
};

// Beast ends a connection through these; the gate has nothing of its own to
// tear down.
template <class Next>
void teardown(boost::beast::role_type role, CloseFrameGate<Next>& stream, error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CloseFrameGate<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace zentra::cloud
