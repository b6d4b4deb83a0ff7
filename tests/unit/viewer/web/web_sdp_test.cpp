#include "viewer/web/web_sdp.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zentra::viewer {
namespace {

using Kind = FingerprintError::Kind;

constexpr char kUpperHex[] =
    "46:8D:A0:B3:FA:0F:F4:CE:FF:3C:6D:27:AD:BB:FF:16:A6:DB:46:89:C7:C8:D6:85:46:ED:33:CD:12:A1:C7:"
    "31";
constexpr char kLowerHex[] =
    "46:8d:a0:b3:fa:0f:f4:ce:ff:3c:6d:27:ad:bb:ff:16:a6:db:46:89:c7:c8:d6:85:46:ed:33:cd:12:a1:c7:"
    "31";

Fingerprint expected_print() {
  return {0x46, 0x8d, 0xa0, 0xb3, 0xfa, 0x0f, 0xf4, 0xce, 0xff, 0x3c, 0x6d,
          0x27, 0xad, 0xbb, 0xff, 0x16, 0xa6, 0xdb, 0x46, 0x89, 0xc7, 0xc8,
          0xd6, 0x85, 0x46, 0xed, 0x33, 0xcd, 0x12, 0xa1, 0xc7, 0x31};
}

std::string line(const std::string& value) {
  return "a=fingerprint:" + value;
}

std::string hex_of(int count, const std::string& piece = "ab") {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += (i ? ":" : "") + piece;
  return out;
}

TEST(SdpFingerprint, AcceptsEquivalentLinesAndLineForms) {
  const std::string sha = "sha-256 ";
  const struct {
    const char* name;
    std::string sdp;
  } cases[] = {
      {"media level only", "v=0\nm=video 9 x\n" + line(sha + kUpperHex) + "\n"},
      {"session and media, case differs",
       line(sha + kUpperHex) + "\nm=video 9\n" + line("SHA-256 " + std::string(kLowerHex)) + "\n"},
      {"crlf lines", "v=0\r\n" + line(sha + kUpperHex) + "\r\nm=audio\r\n"},
      {"surrounding blanks", "v=0\n \t" + line(sha + kUpperHex) + "  \n"},
      {"unicode blanks", "\xc2\xa0" + line(sha + kUpperHex) + "\xe3\x80\x80\n"},
      {"last line without break", "v=0\n" + line(sha + kUpperHex)},
      {"capital F line ignored", "a=Fingerprint:sha-1 00\n" + line(sha + kUpperHex) + "\n"},
  };
  for (const auto& c : cases) {
    auto got = sdp_fingerprint(c.sdp);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, expected_print()) << c.name;
  }
}

TEST(SdpFingerprint, RefusesBadFingerprintsWithTheirTexts) {
  const std::string good = "sha-256 " + hex_of(32);
  const struct {
    const char* name;
    std::string sdp;
    Kind kind;
    const char* text;
  } cases[] = {
      {"no line", "v=0\na=setup:actpass\n", Kind::missing, "missing DTLS fingerprint"},
      {"capital F only", "a=Fingerprint:" + good, Kind::missing, "missing DTLS fingerprint"},
      {"different values", line(good) + "\n" + line("sha-256 " + hex_of(32, "cd")),
       Kind::conflicting, "conflicting fingerprints"},
      {"extra space differs", line(good) + "\n" + line("sha-256  " + hex_of(32)), Kind::conflicting,
       "conflicting fingerprints"},
      {"conflict found before parse", line("nonsense") + "\n" + line("other"), Kind::conflicting,
       "conflicting fingerprints"},
      {"no space", line("sha-256:" + hex_of(32)), Kind::invalid, "invalid fingerprint"},
      {"trailing colon", line("sha-256 " + hex_of(32) + ":"), Kind::hex_empty,
       "cannot parse integer from empty string"},
      {"G1 piece", line("sha-256 G1:" + hex_of(31)), Kind::hex_invalid_digit,
       "invalid digit found in string"},
      {"lone sign", line("sha-256 +:" + hex_of(31)), Kind::hex_invalid_digit,
       "invalid digit found in string"},
      {"minus sign", line("sha-256 -1:" + hex_of(31)), Kind::hex_invalid_digit,
       "invalid digit found in string"},
      {"tab is no separator", line("sha-256\t" + hex_of(32)), Kind::invalid, "invalid fingerprint"},
      {"100 piece", line("sha-256 100:" + hex_of(31)), Kind::hex_too_large,
       "number too large to fit in target type"},
      {"sha-1 of 20 bytes", line("sha-1 " + hex_of(20)), Kind::not_sha256,
       "expected SHA-256 certificate"},
      {"31 bytes", line("sha-256 " + hex_of(31)), Kind::not_sha256, "expected SHA-256 certificate"},
      {"33 bytes", line("sha-256 " + hex_of(33)), Kind::not_sha256, "expected SHA-256 certificate"},
      {"sha-1 with bad piece", line("sha-1 zz:" + hex_of(19)), Kind::hex_invalid_digit,
       "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto got = sdp_fingerprint(c.sdp);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    EXPECT_EQ(got.error().message(), c.text) << c.name;
  }
}

TEST(SdpFingerprint, ReadsPiecesWithZerosSignsAndCase) {
  // 0a, A, 00ff and +1f are 10, 10, 255 and 31.
  auto got = sdp_fingerprint(line("Sha-256 0a:A:00ff:+1f:" + hex_of(28, "00")));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)[0], 10);
  EXPECT_EQ((*got)[1], 10);
  EXPECT_EQ((*got)[2], 255);
  EXPECT_EQ((*got)[3], 31);
}

TEST(SdpLines, SplitsLikeTheFingerprintReaderExpects) {
  EXPECT_EQ(sdp_lines("a\r\nb\nc"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(sdp_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(sdp_lines("a\r"), (std::vector<std::string_view>{"a\r"}));
}

// The video part of an offer as Chromium writes it: several H.264 entries,
// only one with the host's format parameters.
constexpr char kOffer[] =
    "v=0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102 108 109\r\n"
    "a=mid:1\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:108 h264/90000\r\n"
    "a=fmtp:108 profile-level-id=42E01F;packetization-mode=1;level-asymmetry-allowed=1\r\n"
    "a=rtpmap:109 rtx/90000\r\n"
    "a=fmtp:109 apt=108\r\n";

TEST(OfferH264, FindsTheEntryWithTheTracksFormatLine) {
  auto video = find_offer_h264(kOffer);
  ASSERT_TRUE(video.has_value()) << video.error().message();
  EXPECT_EQ(video->mline_index, 1u);
  EXPECT_EQ(video->payload_type, 108);
  EXPECT_EQ(video->rtx_payload_type, 109);

  EXPECT_EQ(find_offer_h264("v=0\r\nm=application 9 x\r\n").error().kind(),
            OfferVideoError::Kind::no_video);
  const std::string only_baseline =
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n";
  EXPECT_EQ(find_offer_h264(only_baseline).error().kind(), OfferVideoError::Kind::no_h264);
}

TEST(OfferH264, TakesOnlyTheRetransmissionEntryThatPointsAtTheTrack) {
  const std::string video =
      "m=video 9 UDP/TLS/RTP/SAVPF 102 103 108 109\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
      "a=rtpmap:108 H264/90000\r\n"
      "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  const struct {
    const char* name;
    std::string retransmission;
    std::optional<int> want;
  } cases[] = {
      {"none offered", "", std::nullopt},
      {"only for another entry", "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n", std::nullopt},
      {"for the track's entry",
       "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
       "a=rtpmap:109 RTX/90000\r\na=fmtp:109 apt=108\r\n",
       109},
      {"an apt without its rtpmap", "a=fmtp:109 apt=108\r\n", std::nullopt},
      {"an rtx entry without apt", "a=rtpmap:109 rtx/90000\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_offer_h264(video + c.retransmission);
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(found->payload_type, 108) << c.name;
    EXPECT_EQ(found->rtx_payload_type, c.want) << c.name;
  }
}

TEST(FinishAnswer, NamesTheTrackAndFixesFormatAndFeedback) {
  // The stack's answer, with its internal track name and a NACK line.
  const std::string answer =
      "v=0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=fmtp:108 untouched\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 108\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtpmap:108 H264/90000\r\n"
      "a=rtcp-fb:108 nack\r\n"
      "a=rtcp-fb:108 nack pli\r\n"
      "a=fmtp:108 packetization-mode=1;level-asymmetry-allowed=1;level-asymmetry-allowed=1\r\n"
      "a=ssrc:42 msid:desktop webrtctransceiver0\r\n"
      "a=sendonly\r\n";
  const std::string head =
      "v=0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=fmtp:108 untouched\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 108\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtpmap:108 H264/90000\r\n";
  const std::string tail =
      "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=ssrc:42 msid:desktop screen\r\n"
      "a=sendonly\r\n"
      "a=msid:desktop screen\r\n";
  const struct {
    const char* name;
    OfferVideo video;
    std::string want;
  } cases[] = {
      {"the offer has RTX: NACK stays", OfferVideo{1, 108, 109},
       head + "a=rtcp-fb:108 ccm fir\r\na=rtcp-fb:108 nack\r\na=rtcp-fb:108 nack pli\r\n" + tail},
      {"no RTX: nothing would answer a NACK", OfferVideo{1, 108, std::nullopt},
       head + "a=rtcp-fb:108 ccm fir\r\na=rtcp-fb:108 nack pli\r\n" + tail},
  };
  for (const auto& c : cases) {
    const std::string got = finish_answer(answer, c.video, "desktop", "screen");
    EXPECT_EQ(got, c.want) << c.name;
    // The fingerprint reader sees the same text either way.
    EXPECT_EQ(sdp_lines(got).size(), sdp_lines(c.want).size()) << c.name;
  }
  // Without any feedback line of the stack's, the track's own are added.
  const std::string bare = "m=video 9 UDP/TLS/RTP/SAVPF 108\r\na=rtpmap:108 H264/90000\r\n";
  EXPECT_EQ(finish_answer(bare, OfferVideo{0, 108, 109}, "desktop", "screen"),
            bare +
                "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;"
                "profile-level-id=42e01f\r\n"
                "a=rtcp-fb:108 nack\r\na=rtcp-fb:108 nack pli\r\na=rtcp-fb:108 ccm fir\r\n"
                "a=msid:desktop screen\r\n");
}

}  // namespace
}  // namespace zentra::viewer
