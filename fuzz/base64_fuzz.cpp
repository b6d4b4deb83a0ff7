// Strict base64 on arbitrary text: never crashes, and whatever decodes
// re-encodes to exactly the same text (the decoder accepts only canonical input).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = zentra::base::decode_base64(text)) {
    if (zentra::base::encode_base64(*bytes) != text) std::abort();
  }
  if (auto bytes = zentra::base::decode_base64url(text)) {
    if (zentra::base::encode_base64url(*bytes) != text) std::abort();
  }
  return 0;
}
