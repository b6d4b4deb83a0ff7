// Whether a browser peer is still there. A browser that vanishes (a closed
// lid, a lost network, a crashed tab) says nothing: its DTLS session stays
// open and GStreamer's WebRTC element reports no loss of ICE consent. A live
// browser, on the other hand, never falls silent: as a video receiver it
// sends RTCP reports about every second even when no picture changes. So
// the peer is taken as gone once nothing has come in from it for a limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

using GstElement = struct _GstElement;

namespace zentra::viewer {

// Well below the 30 s within which a vanished browser's session must end, and
// far above the gaps between a live browser's RTCP reports.
inline constexpr std::chrono::milliseconds kPeerSilenceLimit{15000};
// How many times per limit the silence is looked at: the session ends at most
// a tenth of the limit after it has passed.
inline constexpr int kSilenceLooksPerLimit = 10;

class PeerLiveness {
 public:
  explicit PeerLiveness(runtime::Duration limit) : limit_(limit) {}

  // Any thread (the stack's receiving thread): something came in.
  void heard() noexcept { received_.fetch_add(1, std::memory_order_relaxed); }

  // One thread (the executor): starts the count of silence at `now`.
  void start(runtime::TimePoint now);
  // One thread, after start: whether nothing came in from `limit` before
  // `now` on. Traffic seen since the last look counts as heard at `now`.
  bool silent(runtime::TimePoint now);

  // The pause between two looks, never zero.
  runtime::Duration poll_interval() const;

 private:
  runtime::Duration limit_;
  std::atomic<std::uint64_t> received_{0};
  std::uint64_t seen_ = 0;
  runtime::TimePoint last_heard_{};
};

// Counts into `liveness` every packet the ICE transports inside `webrtcbin`
// hand on (RTCP, DTLS records with the data channels' SCTP); the ICE agent
// answers connectivity checks itself, so those are not counted. Call it once
// connected, when the transports exist. Whether any transport was found.
bool count_incoming_packets(GstElement* webrtcbin, const std::shared_ptr<PeerLiveness>& liveness);

// Looks at `liveness` (started) every poll interval until it is silent
// (true) or `over` says the peer has ended (false). It holds nothing of the
// peer between looks, so that a peer that ends never waits for it.
asio::awaitable<bool> until_silent(std::shared_ptr<PeerLiveness> liveness,
                                   std::function<bool()> over);

}  // namespace zentra::viewer
