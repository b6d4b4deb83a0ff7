// Envelope decoding on arbitrary bytes: never crashes, and whatever decodes
// re-encodes to a canonical form that decodes to the same value, with the
// computed length equal to the bytes written.
#include <cstdint>
#include <cstdlib>

#include "proto/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentra;
  auto decoded = proto::decode_envelope(base::ByteView(data, size));
  if (!decoded) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  base::Bytes encoded;
  proto::encode_msg(*decoded, encoded);
  if (encoded.size() != proto::encoded_len(*decoded)) std::abort();
  auto again = proto::decode_envelope(encoded);
  if (!again || *again != *decoded) std::abort();
  base::Bytes encoded_again;
  proto::encode_msg(*again, encoded_again);
  if (encoded_again != encoded) std::abort();
  if (proto::clone_envelope(*decoded) != *decoded) std::abort();
  return 0;
}
