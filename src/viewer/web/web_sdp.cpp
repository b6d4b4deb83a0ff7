#include "viewer/web/web_sdp.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace zentra::viewer {
namespace {

constexpr std::string_view kFingerprintPrefix = "a=fingerprint:";
constexpr std::string_view kSha256Name = "sha-256";
constexpr std::string_view kMediaPrefix = "m=";
constexpr std::string_view kVideoMediaPrefix = "m=video ";
constexpr std::string_view kRtpmapPrefix = "a=rtpmap:";
constexpr std::string_view kFmtpPrefix = "a=fmtp:";
constexpr std::string_view kMsidPrefix = "a=msid:";
constexpr std::string_view kRtcpFbPrefix = "a=rtcp-fb:";
constexpr std::string_view kSsrcPrefix = "a=ssrc:";
constexpr std::string_view kSsrcMsidMarker = " msid:";
// Picture loss and full intra requests are always answered (with a
// keyframe); a plain NACK only when packets can be retransmitted.
constexpr std::array<std::string_view, 2> kTrackFeedback = {"nack pli", "ccm fir"};
constexpr std::string_view kNackFeedback = "nack";
constexpr std::string_view kRtxEncoding = "rtx/90000";
constexpr std::string_view kAptParameter = "apt";
constexpr std::size_t kTrackLinesReserve = 64;
constexpr std::string_view kH264Encoding = "h264/90000";
constexpr unsigned kByteMax = 255;
constexpr int kHexBase = 16;

using base::ascii_lower;
using base::trim_unicode_space;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// One ':'-separated piece of a fingerprint's hex text as an unsigned 8-bit
// number: hex digits of either case, an optional leading '+'. Digits are read
// left to right, so the first bad digit or the first overflow decides.
std::expected<std::uint8_t, FingerprintError> parse_hex_byte(std::string_view piece) {
  using Kind = FingerprintError::Kind;
  if (piece.empty()) return std::unexpected(FingerprintError(Kind::hex_empty));
  std::string_view digits = piece;
  if (digits.front() == '+' || digits.front() == '-') {
    if (digits.size() == 1 || digits.front() == '-') {
      return std::unexpected(FingerprintError(Kind::hex_invalid_digit));
    }
    digits.remove_prefix(1);
  }
  unsigned value = 0;
  for (const char c : digits) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') {
      digit = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    } else {
      return std::unexpected(FingerprintError(Kind::hex_invalid_digit));
    }
    value = value * kHexBase + digit;
    if (value > kByteMax) return std::unexpected(FingerprintError(Kind::hex_too_large));
  }
  return static_cast<std::uint8_t>(value);
}

// The sections of an SDP text: index 0 is the session part, then one per
// "m=" line, each as the range of its lines.
struct Section {
  std::size_t first = 0;
  std::size_t last = 0;  // one past
};

std::vector<Section> media_sections(const std::vector<std::string_view>& lines) {
  std::vector<Section> sections;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trim_unicode_space(lines[i]).starts_with(kMediaPrefix)) {
      if (!sections.empty()) sections.back().last = i;
      sections.push_back({i, lines.size()});
    }
  }
  return sections;
}

// "a=<prefix><pt> <rest>" as (pt, rest).
std::optional<std::pair<int, std::string_view>> payload_attribute(std::string_view line,
                                                                  std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  int pt = -1;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pt);
  if (ec != std::errc() || end == line.data() + line.size() || *end != ' ') return std::nullopt;
  return std::pair{pt, trim_unicode_space(std::string_view(end + 1, line.data() + line.size()))};
}

// Format parameters as a key/value map with lower-case keys and values.
std::map<std::string, std::string> format_parameters(std::string_view text) {
  std::map<std::string, std::string> params;
  while (!text.empty()) {
    const std::size_t semi = text.find(';');
    std::string_view item = trim_unicode_space(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    params[lower(item.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : lower(item.substr(eq + 1));
  }
  return params;
}

}  // namespace

std::string FingerprintError::message() const {
  switch (kind_) {
    case Kind::missing:
      return "missing DTLS fingerprint";
    case Kind::conflicting:
      return "conflicting fingerprints";
    case Kind::invalid:
      return "invalid fingerprint";
    case Kind::hex_empty:
      return "cannot parse integer from empty string";
    case Kind::hex_invalid_digit:
      return "invalid digit found in string";
    case Kind::hex_too_large:
      return "number too large to fit in target type";
    case Kind::not_sha256:
      return "expected SHA-256 certificate";
  }
  return "invalid fingerprint";
}

std::string OfferVideoError::message() const {
  switch (kind_) {
    case Kind::no_video:
      return "offer has no video section";
    case Kind::no_h264:
      return "offer has no H.264 entry with the host's format parameters";
  }
  return "offer has no video section";
}

std::vector<std::string_view> sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    const std::size_t lf = sdp.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(sdp);
      break;
    }
    std::string_view line = sdp.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    sdp.remove_prefix(lf + 1);
  }
  return lines;
}

std::expected<Fingerprint, FingerprintError> sdp_fingerprint(std::string_view sdp) {
  using Kind = FingerprintError::Kind;
  std::optional<std::string_view> first;
  for (const std::string_view raw : sdp_lines(sdp)) {
    const std::string_view line = trim_unicode_space(raw);
    if (!line.starts_with(kFingerprintPrefix)) continue;
    const std::string_view value = line.substr(kFingerprintPrefix.size());
    if (!first) {
      first = value;
    } else if (!base::equal_ignoring_ascii_case(*first, value)) {
      return std::unexpected(FingerprintError(Kind::conflicting));
    }
  }
  if (!first) return std::unexpected(FingerprintError(Kind::missing));

  const std::size_t space = first->find(' ');
  if (space == std::string_view::npos) return std::unexpected(FingerprintError(Kind::invalid));
  const std::string_view algorithm = first->substr(0, space);
  std::string_view hex = first->substr(space + 1);

  base::Bytes bytes;
  for (;;) {
    const std::size_t colon = hex.find(':');
    auto byte = parse_hex_byte(hex.substr(0, colon));
    if (!byte) return std::unexpected(byte.error());
    bytes.push_back(*byte);
    if (colon == std::string_view::npos) break;
    hex.remove_prefix(colon + 1);
  }
  if (!base::equal_ignoring_ascii_case(algorithm, kSha256Name) ||
      bytes.size() != kFingerprintSize) {
    return std::unexpected(FingerprintError(Kind::not_sha256));
  }
  Fingerprint out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::expected<OfferVideo, OfferVideoError> find_offer_h264(std::string_view offer) {
  const std::vector<std::string_view> lines = sdp_lines(offer);
  const std::vector<Section> sections = media_sections(lines);
  const auto wanted = format_parameters(kH264FormatLine);
  for (std::size_t index = 0; index < sections.size(); ++index) {
    const Section& section = sections[index];
    if (!trim_unicode_space(lines[section.first]).starts_with(kVideoMediaPrefix)) continue;
    std::vector<int> h264;
    std::vector<int> rtx;
    std::map<int, std::string_view> fmtp;
    for (std::size_t i = section.first + 1; i < section.last; ++i) {
      const std::string_view line = trim_unicode_space(lines[i]);
      if (auto map = payload_attribute(line, kRtpmapPrefix)) {
        if (base::equal_ignoring_ascii_case(map->second, kH264Encoding)) h264.push_back(map->first);
        if (base::equal_ignoring_ascii_case(map->second, kRtxEncoding)) rtx.push_back(map->first);
      } else if (auto params = payload_attribute(line, kFmtpPrefix)) {
        fmtp.emplace(params->first, params->second);
      }
    }
    for (const int pt : h264) {
      const auto found = fmtp.find(pt);
      if (found == fmtp.end() || format_parameters(found->second) != wanted) continue;
      OfferVideo video{index, pt, std::nullopt};
      const std::string target = std::to_string(pt);
      for (const int candidate : rtx) {
        const auto params = fmtp.find(candidate);
        if (params == fmtp.end()) continue;
        const auto apt = format_parameters(params->second);
        if (const auto it = apt.find(std::string(kAptParameter));
            it != apt.end() && it->second == target) {
          video.rtx_payload_type = candidate;
          break;
        }
      }
      return video;
    }
    return std::unexpected(OfferVideoError(OfferVideoError::Kind::no_h264));
  }
  return std::unexpected(OfferVideoError(OfferVideoError::Kind::no_video));
}

std::string finish_answer(std::string_view answer, const OfferVideo& video,
                          std::string_view stream_id, std::string_view track_id) {
  const std::vector<std::string_view> lines = sdp_lines(answer);
  const std::vector<Section> sections = media_sections(lines);
  const std::string pt = std::to_string(video.payload_type);
  const std::string msid = std::string(stream_id) + " " + std::string(track_id);
  const std::string rtcp_fb = std::string(kRtcpFbPrefix) + pt + " ";
  const std::string fmtp = std::string(kFmtpPrefix) + pt + " ";
  const std::string rtpmap = std::string(kRtpmapPrefix) + pt + " ";
  const bool have_section = video.mline_index < sections.size();
  const Section section = have_section ? sections[video.mline_index] : Section{};

  const bool nack = video.rtx_payload_type.has_value();
  std::vector<std::string_view> feedback_present;
  bool msid_present = false;
  bool fmtp_present = false;
  for (std::size_t i = section.first; have_section && i < section.last; ++i) {
    const std::string_view line = trim_unicode_space(lines[i]);
    if (line.starts_with(rtcp_fb)) feedback_present.push_back(line.substr(rtcp_fb.size()));
    if (line.starts_with(kMsidPrefix)) msid_present = true;
    if (line.starts_with(fmtp)) fmtp_present = true;
  }

  std::string out;
  out.reserve(answer.size() + 2 * kTrackLinesReserve);
  const auto emit = [&](std::string_view line) { out.append(line).append("\r\n"); };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool in_video = have_section && i > section.first && i < section.last;
    const std::string_view line = trim_unicode_space(lines[i]);
    if (!in_video) {
      emit(lines[i]);
    } else if (line.starts_with(kMsidPrefix)) {
      emit(std::string(kMsidPrefix) + msid);
    } else if (line.starts_with(kSsrcPrefix) &&
               line.find(kSsrcMsidMarker) != std::string_view::npos) {
      const std::size_t cut = line.find(kSsrcMsidMarker) + kSsrcMsidMarker.size();
      emit(std::string(line.substr(0, cut)) + msid);
    } else if (line.starts_with(fmtp)) {
      emit(fmtp + std::string(kH264FormatLine));
    } else if (!nack && line.starts_with(rtcp_fb) && line.substr(rtcp_fb.size()) == kNackFeedback) {
      // Nothing would answer it.
    } else {
      emit(lines[i]);
    }
    if (in_video && line.starts_with(rtpmap)) {
      if (!fmtp_present) emit(fmtp + std::string(kH264FormatLine));
      const auto add_feedback = [&](std::string_view wanted) {
        if (std::find(feedback_present.begin(), feedback_present.end(), wanted) ==
            feedback_present.end()) {
          emit(rtcp_fb + std::string(wanted));
        }
      };
      if (nack) add_feedback(kNackFeedback);
      for (const std::string_view wanted : kTrackFeedback)
        add_feedback(wanted);
    }
    if (have_section && i + 1 == section.last && !msid_present) {
      emit(std::string(kMsidPrefix) + msid);
    }
  }
  return out;
}

}  // namespace zentra::viewer
