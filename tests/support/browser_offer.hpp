// The offer a browser makes for the viewer page: one receive-only video
// section (VP8 and H.264 with RTX) and the data channel, bundled, with a
// DTLS fingerprint and trickle ICE. Used where a test or benchmark plays the
// browser's first step without a browser.
#pragma once

namespace zentra::testing {

inline constexpr char kBrowserOffer[] =
    "v=0\r\n"
    "o=- 4374088334724054056 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102 108 109\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:WqWV\r\n"
    "a=ice-pwd:U23IoyskMDEN/L13gwr/H7Gq\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "46:8D:A0:B3:FA:0F:F4:CE:FF:3C:6D:27:AD:BB:FF:16:A6:DB:46:89:C7:C8:D6:85:46:ED:33:CD:12:A1:C7:"
    "31\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 ccm fir\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:108 H264/90000\r\n"
    "a=rtcp-fb:108 ccm fir\r\n"
    "a=rtcp-fb:108 nack\r\n"
    "a=rtcp-fb:108 nack pli\r\n"
    "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:109 rtx/90000\r\n"
    "a=fmtp:109 apt=108\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:WqWV\r\n"
    "a=ice-pwd:U23IoyskMDEN/L13gwr/H7Gq\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "46:8D:A0:B3:FA:0F:F4:CE:FF:3C:6D:27:AD:BB:FF:16:A6:DB:46:89:C7:C8:D6:85:46:ED:33:CD:12:A1:C7:"
    "31\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

}  // namespace zentra::testing
