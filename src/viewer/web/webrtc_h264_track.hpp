// The elements of a browser peer's H.264 sample track: an appsrc, the RTP
// payloader and a caps filter, linked to webrtcbin's sink pad of the offer's
// video section, with the transceiver's codec preferences and retransmission.
// WebPeer::Core (viewer/web/web_peer_core.hpp) adds it when it answers.
#pragma once

#include <array>
#include <expected>

#include "base/error.hpp"
#include "viewer/web/gst_handles.hpp"
#include "viewer/web/web_sdp.hpp"

namespace zentra::viewer {

// The stream and track the answer names the video with.
inline constexpr std::string_view kStreamId = "desktop";
inline constexpr std::string_view kTrackId = "screen";

struct H264Track {
  // All owned by the pipeline: the appsrc, the payloader, the caps filter.
  std::array<GstElement*, 3> elements{};
  // Owned by webrtcbin.
  GstWebRTCRTPTransceiver* transceiver = nullptr;

  GstElement* appsrc() const { return elements.front(); }
};

// Adds the track's elements to `pipeline` and links them to `webrtc`, in
// the NULL state until `start_h264_track`. Errors are the stack's.
std::expected<H264Track, base::TextError> add_h264_track(GstElement* pipeline, GstElement* webrtc,
                                                         const OfferVideo& video);

// Brings the track's elements to the pipeline's state; called once all that
// watches them is in place.
void start_h264_track(const H264Track& track);

}  // namespace zentra::viewer
