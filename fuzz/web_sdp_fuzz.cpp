// The browser's SDP offer and its data-channel messages on arbitrary bytes:
// nothing crashes, the answer rewrite keeps the fingerprint the text states,
// and a control message that decodes is exactly one frame.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/frame.hpp"
#include "viewer/web/web_control_channel.hpp"
#include "viewer/web/web_sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fingerprint = viewer::sdp_fingerprint(text);
  if (fingerprint && text.find("a=fingerprint:") == std::string_view::npos) std::abort();

  if (auto video = viewer::find_offer_h264(text)) {
    const std::string answer = viewer::finish_answer(text, *video, "desktop", "screen");
    if (viewer::sdp_fingerprint(answer) != fingerprint) std::abort();
    if (answer.find("a=msid:desktop screen\r\n") == std::string::npos) std::abort();
  }

  if (auto envelope = viewer::decode_control_frame(base::ByteView(data, size))) {
    // One frame of exactly this message: encoding it again gives a frame
    // that decodes to the same envelope.
    const base::Bytes again = proto::encode_frame(*envelope);
    auto round = viewer::decode_control_frame(again);
    if (!round || *round != *envelope) std::abort();
  }
  return 0;
}
