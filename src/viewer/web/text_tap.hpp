// The whole text of the data channels' text messages. The stack hands a text
// message to its channel's handler as a C string, cut at the first zero byte;
// the tap reads every text message whole where the SCTP decoder hands it on,
// so that the channel can take the whole message in place of the cut one. The
// peer connection attaches it to its pipeline; its data channels read it.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zentra::viewer {

// Filled on the decoder's thread, read on the channel's; per SCTP stream both
// see the messages in the same order.
class TextTap : public std::enable_shared_from_this<TextTap> {
 public:
  // WebRTC's payload identifiers of a text message and of a fragment of one.
  static constexpr guint32 kTextPpid = 51;
  static constexpr guint32 kTextPartialPpid = 54;
  // Texts kept per stream for a channel that never takes them (closed).
  static constexpr std::size_t kMaxPendingTexts = 64;

  // Watches every SCTP decoder that comes into `pipeline`.
  void attach(GstElement* pipeline);

  // The whole text of the message the stack cut to `cut` on stream `stream`:
  // the oldest text recorded there, if it starts with `cut`; else `cut`.
  std::string whole(int stream, std::string_view cut);

 private:
  void on_element_added(GstBin* bin, GstBin* sub_bin, GstElement* element);
  void on_decoder_pad_added(GstElement* decoder, GstPad* pad);
  GstPadProbeReturn on_stream_buffer(int stream, GstPad* pad, GstPadProbeInfo* info);
  void record(int stream, std::string text);

  std::mutex mutex_;
  std::map<int, std::deque<std::string>> texts_;
};

}  // namespace zentra::viewer
