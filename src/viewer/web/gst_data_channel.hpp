// A data channel of webrtcbin, as the browser session's DataChannel: the
// stack's messages are staged in arrival order and handed to the session's
// handler one at a time on the executor. The peer connection
// (viewer/web/web_peer_core.hpp) makes one for each channel the browser opens.
#pragma once

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/watch.hpp"
#include "viewer/web/gst_handles.hpp"
#include "viewer/web/text_tap.hpp"
#include "viewer/web/web_data_channel.hpp"

namespace zentra::viewer {

class GstDataChannel final : public DataChannel,
                             public std::enable_shared_from_this<GstDataChannel> {
 public:
  // Takes a reference of its own to `channel`; `texts` has the whole text of
  // its text messages.
  GstDataChannel(asio::any_io_executor executor, GstWebRTCDataChannel* channel,
                 std::shared_ptr<TextTap> texts);
  ~GstDataChannel() override;
  GstDataChannel(const GstDataChannel&) = delete;
  GstDataChannel& operator=(const GstDataChannel&) = delete;

  // The deadline of a close that starts now: the last messages' flush, then
  // the stack's report of the close.
  static std::chrono::steady_clock::time_point close_deadline();

  // Connects the stack's signals; called once, right after construction.
  void attach();

  std::string label() const override;
  void set_handlers(CloseHandler on_close, MessageHandler on_message, OpenHandler on_open) override;
  std::expected<void, base::TextError> send(base::ByteView message) override;
  asio::awaitable<void> close() override;

  // Closes the channel, waiting for its last messages and its close at most
  // until `deadline` (shared by all channels of a closing peer).
  asio::awaitable<void> close_by(std::chrono::steady_clock::time_point deadline);

  // Releases a delivery thread waiting for room and refuses further messages;
  // called when the peer connection closes.
  void shutdown();

 private:
  // The stack's signals, on its threads.
  void on_open(GstWebRTCDataChannel* channel);
  void on_close(GstWebRTCDataChannel* channel);
  void on_message_data(GstWebRTCDataChannel* channel, GBytes* bytes);
  void on_message_string(GstWebRTCDataChannel* channel, const gchar* text);

  template <class F>
  void post(F&& work) {
    asio::post(executor_, std::forward<F>(work));
  }

  std::uint64_t buffered_amount() const;
  GstWebRTCDataChannelState ready_state() const;
  bool closed_seen();
  asio::awaitable<void> flush(std::chrono::steady_clock::time_point deadline);

  void stage(base::Bytes message);
  void drain();
  static asio::awaitable<void> deliver(std::shared_ptr<GstDataChannel> self);
  void handle_open();
  void run_close_handler();

  asio::any_io_executor executor_;
  gst::GObjectRef<GstWebRTCDataChannel> channel_;
  std::shared_ptr<TextTap> texts_;
  std::vector<gulong> signal_ids_;
  // Taken by the stack's callbacks (messages, close): never held while
  // calling into the stack.
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<base::Bytes> staged_;
  bool draining_ = false;
  bool shut_ = false;
  bool opened_ = false;
  bool close_seen_ = false;
  std::atomic<bool> sent_{false};
  CloseHandler on_close_;
  MessageHandler on_message_;
  OpenHandler on_open_;
  runtime::WatchSender<bool> closed_tx_ = runtime::make_watch(false).first;
};

}  // namespace zentra::viewer
