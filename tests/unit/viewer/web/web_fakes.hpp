// Stand-ins for the WebRTC stack in browser-session tests: a data channel the
// test opens, feeds and closes by hand, a peer connection whose state the test
// sets, and a video track that records its samples. Everything runs on the
// test's own io_context, driven by `drive`.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/frame.hpp"
#include "runtime/asio.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "viewer/web/web_data_channel.hpp"
#include "viewer/web/web_peer_connection.hpp"

namespace zentra::viewer::testing {

class FakeDataChannel : public DataChannel {
 public:
  FakeDataChannel(asio::any_io_executor executor, std::string label, bool open)
      : executor_(std::move(executor)), label_(std::move(label)), open_(open) {}

  std::string label() const override { return label_; }
  void set_handlers(CloseHandler on_close, MessageHandler on_message,
                    OpenHandler on_open) override {
    on_close_ = std::move(on_close);
    on_message_ = std::move(on_message);
    on_open_ = std::move(on_open);
    if (open_) fire_open();
  }
  std::expected<void, base::TextError> send(base::ByteView message) override {
    if (!open_ || fail_sends) return std::unexpected(base::TextError("data channel is not open"));
    sent.push_back(base::to_bytes(message));
    return {};
  }
  asio::awaitable<void> close() override {
    closed_by_host = true;
    remote_close();
    co_return;
  }

  // The browser's side.
  void open() {
    open_ = true;
    fire_open();
  }
  void remote_close() {
    open_ = false;
    if (on_close_) on_close_();
  }
  // One message through the handler, as the stack delivers it: the next one
  // only after this one's work has finished.
  asio::awaitable<void> deliver(base::Bytes message) { co_await on_message_(std::move(message)); }
  // Encodes at once: the returned work does not refer to `envelope`.
  asio::awaitable<void> deliver(const proto::Envelope& envelope) {
    return deliver(proto::encode_frame(envelope));
  }
  bool has_handlers() const { return static_cast<bool>(on_message_); }

  std::vector<base::Bytes> sent;
  bool closed_by_host = false;
  bool fail_sends = false;

 private:
  void fire_open() {
    if (!on_open_) return;
    auto handler = std::move(on_open_);
    on_open_ = nullptr;
    asio::co_spawn(executor_, handler(), asio::detached);
  }

  asio::any_io_executor executor_;
  std::string label_;
  bool open_;
  CloseHandler on_close_;
  MessageHandler on_message_;
  OpenHandler on_open_;
};

class FakePeer : public PeerConnection {
 public:
  PeerState state() const override { return state_; }
  void on_state(StateHandler handler) override {
    handler_ = std::move(handler);
    if (handler_) handler_(state_);
  }
  asio::awaitable<void> close() override {
    ++close_calls;
    if (closing) closing();
    set(PeerState::closed);
    co_return;
  }
  void set(PeerState state) {
    state_ = state;
    if (handler_) handler_(state);
  }
  int close_calls = 0;
  // Runs as the close begins.
  std::function<void()> closing;

 private:
  PeerState state_ = PeerState::fresh;
  StateHandler handler_;
};

class FakeTrack : public VideoTrack {
 public:
  struct Sample {
    base::Bytes data;
    std::uint64_t duration_us;
  };
  asio::awaitable<std::expected<void, base::TextError>> write_sample(
      base::Bytes data, std::uint64_t duration_us) override {
    // Held: the write waits as under a slow browser's back-pressure.
    auto gate = held_.subscribe();
    while (gate.borrow()) {
      // Counted down on any way out, a cancellation included.
      struct Waiting {
        int& count;
        explicit Waiting(int& c) : count(++c) {}
        ~Waiting() { --count; }
      } counted(waiting);
      const auto event = co_await runtime::wait(gate.changed());
      if (event == runtime::WatchEvent::closed) break;
    }
    if (fail) co_return std::unexpected(base::TextError("the video track is closed"));
    samples.push_back({std::move(data), duration_us});
    co_return std::expected<void, base::TextError>{};
  }
  // Every write from now on waits until `release`.
  void hold() { held_.send(true); }
  void release() { held_.send(false); }

  std::vector<Sample> samples;
  bool fail = false;
  // Writes waiting while held.
  int waiting = 0;

 private:
  runtime::WatchSender<bool> held_ = runtime::make_watch(false).first;
};

// Runs ready work on `context` until nothing is left to do right now.
inline void drive(asio::io_context& context) {
  context.restart();
  while (context.poll() > 0) {
  }
}

// Runs `context` for real time, for waits on timers.
inline void drive_for(asio::io_context& context, std::chrono::milliseconds duration) {
  context.restart();
  context.run_for(duration);
}

}  // namespace zentra::viewer::testing
