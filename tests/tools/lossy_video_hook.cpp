#include "tools/lossy_video_hook.hpp"

#include <string_view>

#include "viewer/web/gst_handles.hpp"
#include "viewer/web/gst_weak_callback.hpp"

namespace zentra::testing {
namespace {

// rtpbin's pads towards the transport, one per session.
constexpr std::string_view kSendPadPrefix = "send_rtp_src_";

}  // namespace

void LossyVideoHook::pipeline_built(GstElement* webrtcbin) {
  const viewer::gst::ObjectRef<GstElement> rtpbin(
      gst_bin_get_by_name(GST_BIN(webrtcbin), "rtpbin"));
  if (rtpbin == nullptr) return;
  viewer::gst::connect_weak<&LossyVideoHook::on_rtpbin_pad_added>(rtpbin.get(), "pad-added",
                                                                  weak_from_this());
}

void LossyVideoHook::video_track_added(int payload_type) {
  payload_type_.store(payload_type);
}

void LossyVideoHook::on_rtpbin_pad_added(GstElement*, GstPad* pad) {
  const viewer::gst::TextRef name(gst_pad_get_name(pad));
  if (name == nullptr || !std::string_view(name.get()).starts_with(kSendPadPrefix)) return;
  viewer::gst::add_probe_weak<&LossyVideoHook::on_outgoing>(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      weak_from_this());
}

GstPadProbeReturn LossyVideoHook::on_outgoing(GstPad*, GstPadProbeInfo* info) {
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    return lose(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  info->data = list;
  gst_buffer_list_foreach(
      list,
      [](GstBuffer** buffer, guint, gpointer hook) -> gboolean {
        if (static_cast<LossyVideoHook*>(hook)->lose(*buffer)) gst_clear_buffer(buffer);
        return TRUE;
      },
      this);
  return GST_PAD_PROBE_OK;
}

// Whether this outgoing packet is one to drop: every n-th packet of the
// video payload type (never a retransmission).
bool LossyVideoHook::lose(GstBuffer* buffer) {
  constexpr gsize kPayloadTypeByte = 1;
  constexpr guint8 kPayloadTypeMask = 0x7f;
  guint8 header[kPayloadTypeByte + 1] = {};
  if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header) return false;
  if ((header[kPayloadTypeByte] & kPayloadTypeMask) != payload_type_.load()) return false;
  return ++packets_ % every_nth_ == 0;
}

}  // namespace zentra::testing
