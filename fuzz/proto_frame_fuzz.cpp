// The frame decoder on an arbitrary byte stream cut into chunks: never
// crashes or hangs, leaves the buffer untouched when it returns no frame or an
// error, and delivers the same frames whatever the chunk sizes.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "proto/frame.hpp"

namespace {

using namespace zentra;

struct Outcome {
  std::vector<proto::Envelope> frames;
  std::optional<proto::FrameError> error;
  base::Bytes left;
};

// Feeds `stream` in chunks whose sizes come from `sizes` (cycled), taking
// frames after each append until the decoder asks for more or fails.
Outcome run(base::ByteView stream, base::ByteView sizes) {
  Outcome out;
  proto::FrameBuffer buffer;
  std::size_t pos = 0;
  std::size_t turn = 0;
  while (pos < stream.size()) {
    std::size_t chunk = sizes.empty() ? stream.size() : 1 + sizes[turn++ % sizes.size()];
    chunk = std::min(chunk, stream.size() - pos);
    buffer.append(stream.subspan(pos, chunk));
    pos += chunk;
    for (;;) {
      const base::Bytes before = base::to_bytes(buffer.view());
      auto result = proto::decode_frame(buffer);
      if (!result || !result->has_value()) {
        if (base::to_bytes(buffer.view()) != before) std::abort();
        if (!result) {
          out.error = result.error();
          out.left = before;
          return out;
        }
        break;
      }
      out.frames.push_back(std::move(**result));
    }
  }
  out.left = base::to_bytes(buffer.view());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte: how many of the following bytes give chunk sizes.
  const std::size_t header = std::min<std::size_t>(data[0] % 8, size - 1);
  const base::ByteView sizes(data + 1, header);
  const base::ByteView stream(data + 1 + header, size - 1 - header);

  const Outcome chunked = run(stream, sizes);
  const Outcome whole = run(stream, {});
  if (chunked.frames.size() != whole.frames.size()) std::abort();
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    if (chunked.frames[i] != whole.frames[i]) std::abort();
  }
  if (chunked.error != whole.error) std::abort();
  if (!whole.error && chunked.left != whole.left) std::abort();
  if (whole.error && whole.error->message().empty()) std::abort();
  return 0;
}
