// Reading and adjusting the SDP texts of a browser session: the DTLS
// fingerprint on which the channel binding rests, the offer's H.264 video
// entry that the host's track must use, and the naming of that track in the
// answer. Used by the WebRTC session setup; plain text functions, no stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace zentra::viewer {

inline constexpr std::size_t kFingerprintSize = 32;
using Fingerprint = base::ByteArray<kFingerprintSize>;

class FingerprintError {
 public:
  enum class Kind {
    missing,
    conflicting,
    invalid,
    hex_empty,
    hex_invalid_digit,
    hex_too_large,
    not_sha256,
  };
  explicit FingerprintError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const FingerprintError&) const = default;

 private:
  Kind kind_;
};

// The SHA-256 certificate fingerprint that the "a=fingerprint:" lines of
// `sdp` state. Session- and media-level lines count alike; they must all
// carry the same value (ASCII case aside).
std::expected<Fingerprint, FingerprintError> sdp_fingerprint(std::string_view sdp);

// The lines of an SDP text: split at line feeds, a carriage return before a
// line feed dropped, no line after a final line feed.
std::vector<std::string_view> sdp_lines(std::string_view sdp);

// The format parameters the host's H.264 track is offered with.
inline constexpr std::string_view kH264FormatLine =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

// The offer's first video section and the payload type of its H.264 entry
// whose format parameters are those of the host's track, with the payload
// type of the offer's retransmission (RTX) entry for it, if it has one.
struct OfferVideo {
  std::size_t mline_index = 0;
  int payload_type = 0;
  std::optional<int> rtx_payload_type;
};

class OfferVideoError {
 public:
  enum class Kind { no_video, no_h264 };
  explicit OfferVideoError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const OfferVideoError&) const = default;

 private:
  Kind kind_;
};

std::expected<OfferVideo, OfferVideoError> find_offer_h264(std::string_view offer);

// Puts the host's video track into the stack's answer exactly as browsers
// expect it, in the video section at `video.mline_index`: the format line of
// the track for its payload type, feedback lines for PLI and FIR, and for
// NACK only when the offer has an RTX entry (the host retransmits over it;
// without it a NACK would go unanswered), and the track named `track_id` in
// stream `stream_id` (the stack writes its own internal name there). Other
// sections are left as they are.
std::string finish_answer(std::string_view answer, const OfferVideo& video,
                          std::string_view stream_id, std::string_view track_id);

}  // namespace zentra::viewer
