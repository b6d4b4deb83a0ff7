// A test's way into one browser peer's GStreamer pipeline, such as the
// browser tests' lossy network (tests/tools). WebPeer calls it as it builds
// the pipeline and adds the video track; the host never sets one.
#pragma once

#include <functional>
#include <memory>

using GstElement = struct _GstElement;

namespace zentra::viewer {

class PeerPipelineHook {
 public:
  virtual ~PeerPipelineHook() = default;
  // On the peer's setup, before the pipeline starts: its webrtcbin.
  virtual void pipeline_built(GstElement* webrtcbin) = 0;
  // When the answer adds the video track: its RTP payload type.
  virtual void video_track_added(int payload_type) = 0;
};

// Makes the hook of one peer; each peer gets its own.
using PeerPipelineHookFactory = std::function<std::shared_ptr<PeerPipelineHook>()>;

}  // namespace zentra::viewer
