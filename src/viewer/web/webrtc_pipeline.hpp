// The GStreamer pipeline of one browser peer: a webrtcbin with the session's
// ICE servers and local addresses, no port mapping on the LAN's router, and a
// bus that keeps nothing. WebPeer::Core (viewer/web/web_peer_core.hpp) builds
// one for each peer and owns it.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "viewer/web/gst_handles.hpp"
#include "viewer/web/web_ice.hpp"

namespace zentra::viewer {

struct WebRtcPipeline {
  gst::ObjectRef<GstElement> pipeline;
  // Owned by the pipeline.
  GstElement* webrtc = nullptr;
};

// Builds the pipeline, not yet started. Errors are the stack's.
std::expected<WebRtcPipeline, base::TextError> make_webrtc_pipeline(
    const StackIceServers& ice, const std::vector<std::string>& local_addresses);

}  // namespace zentra::viewer
