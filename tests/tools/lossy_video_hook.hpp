// The browser tests' lossy network: drops every n-th outgoing video packet
// where the RTP session hands it to the transport, after the retransmission
// store has kept it, as a lossy network would. web_host_harness gives each
// peer one with --drop-every-nth-video-packet.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "viewer/web/peer_pipeline_hook.hpp"

namespace zentra::testing {

class LossyVideoHook final : public viewer::PeerPipelineHook,
                             public std::enable_shared_from_this<LossyVideoHook> {
 public:
  // `every_nth` is at least 1.
  explicit LossyVideoHook(std::uint32_t every_nth) : every_nth_(every_nth) {}

  void pipeline_built(GstElement* webrtcbin) override;
  void video_track_added(int payload_type) override;

 private:
  void on_rtpbin_pad_added(GstElement* rtpbin, GstPad* pad);
  GstPadProbeReturn on_outgoing(GstPad* pad, GstPadProbeInfo* info);
  bool lose(GstBuffer* buffer);

  const std::uint32_t every_nth_;
  std::atomic<int> payload_type_{-1};
  std::atomic<std::uint64_t> packets_{0};
};

}  // namespace zentra::testing
