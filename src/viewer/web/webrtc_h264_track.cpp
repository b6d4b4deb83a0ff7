#include "viewer/web/webrtc_h264_track.hpp"

#include <cstdint>
#include <string>

#include "base/random.hpp"

namespace zentra::viewer {
namespace {

constexpr int kClockRate = 90000;

// The payloader's output carries the agent stream's own profile and level,
// which the pipeline must not refuse: neither the filter nor the
// transceiver's preferences name a profile. The answer's format line is
// written by finish_answer; the preferences pin the payload type, the SSRC
// and the feedback.
gst::CapsRef rtp_caps(const OfferVideo& video, std::uint32_t ssrc) {
  return gst::CapsRef(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                          "encoding-name", G_TYPE_STRING, "H264", "clock-rate",
                                          G_TYPE_INT, kClockRate, "payload", G_TYPE_INT,
                                          video.payload_type, "ssrc", G_TYPE_UINT, ssrc, nullptr));
}

gst::CapsRef codec_preferences(const GstCaps* rtp, gboolean retransmit) {
  gst::CapsRef preferences(gst_caps_copy(rtp));
  gst_caps_set_simple(preferences.get(), "packetization-mode", G_TYPE_STRING, "1",
                      "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN,
                      TRUE, nullptr);
  if (retransmit) {
    gst_caps_set_simple(preferences.get(), "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  return preferences;
}

void configure_source(GstElement* appsrc) {
  const gst::CapsRef h264(
      gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps",
               h264.get(), nullptr);
}

void configure_payloader(GstElement* pay, const OfferVideo& video, std::uint32_t ssrc) {
  g_object_set(pay, "config-interval", -1, "pt", video.payload_type, "ssrc", ssrc, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
}

}  // namespace

std::expected<H264Track, base::TextError> add_h264_track(GstElement* pipeline, GstElement* webrtc,
                                                         const OfferVideo& video) {
  const std::uint32_t ssrc = static_cast<std::uint32_t>(base::random_u64());
  const auto appsrc = gst::make_element("appsrc");
  const auto pay = gst::make_element("rtph264pay");
  const auto filter = gst::make_element("capsfilter");
  if (appsrc == nullptr || pay == nullptr || filter == nullptr) {
    return std::unexpected(base::TextError("GStreamer elements for the video track are missing"));
  }
  configure_source(appsrc.get());
  configure_payloader(pay.get(), video, ssrc);
  const gst::CapsRef rtp = rtp_caps(video, ssrc);
  // Retransmission (NACK answered over the offer's RTX entry) only where
  // the browser offered RTX for this payload type; without it a lost
  // packet costs a keyframe request instead.
  const gboolean retransmit = video.rtx_payload_type.has_value() ? TRUE : FALSE;
  const gst::CapsRef preferences = codec_preferences(rtp.get(), retransmit);
  g_object_set(filter.get(), "caps", rtp.get(), nullptr);
  gst_bin_add_many(GST_BIN(pipeline), appsrc.get(), pay.get(), filter.get(), nullptr);
  if (!gst_element_link_many(appsrc.get(), pay.get(), filter.get(), nullptr)) {
    return std::unexpected(base::TextError("cannot link the video track"));
  }

  GstPadTemplate* templ = gst_element_get_pad_template(webrtc, "sink_%u");
  const std::string pad_name = "sink_" + std::to_string(video.mline_index);
  const gst::ObjectRef<GstPad> sink(
      gst_element_request_pad(webrtc, templ, pad_name.c_str(), nullptr));
  if (sink == nullptr) return std::unexpected(base::TextError("cannot add the video track"));
  g_object_set(sink.get(), "msid", std::string(kStreamId).c_str(), nullptr);
  // The peer holds its own reference through the pipeline.
  const auto transceiver =
      gst::owned_property<gst::ObjectRef<GstWebRTCRTPTransceiver>>(sink.get(), "transceiver");
  if (transceiver != nullptr) {
    g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", preferences.get(), "do-nack", retransmit, nullptr);
  }
  const gst::ObjectRef<GstPad> src(gst_element_get_static_pad(filter.get(), "src"));
  if (gst_pad_link(src.get(), sink.get()) != GST_PAD_LINK_OK || transceiver == nullptr) {
    return std::unexpected(base::TextError("cannot add the video track"));
  }
  return H264Track{{appsrc.get(), pay.get(), filter.get()}, transceiver.get()};
}

void start_h264_track(const H264Track& track) {
  for (GstElement* element : track.elements)
    gst_element_sync_state_with_parent(element);
}

}  // namespace zentra::viewer
