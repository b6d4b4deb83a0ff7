#include "session/channel_binding.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zentra::session {
namespace {

using base::Bytes;
using base::ByteView;

Bytes filled(std::size_t n, std::uint8_t value) {
  return Bytes(n, value);
}

Bytes counting(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// Expected digests were computed independently with Python's hashlib over the
// documented preimage (prefix, label, then length-prefixed parts).
TEST(ChannelBinding, MatchesIndependentlyComputedDigests) {
  const Bytes exporter = counting(32);
  const Bytes offer = filled(32, 0xaa);
  const Bytes answer = filled(32, 0x55);
  const Bytes one_two = {1, 2};
  const Bytes three = {3};
  const Bytes one = {1};
  const Bytes two_three = {2, 3};
  const Bytes empty;

  struct Case {
    const char* name;
    ChannelBinding got;
    const char* want;
  };
  const Case cases[] = {
      {"tls exporter", tls_exporter_binding(exporter),
       "a473b5cc709acad563080b669b13456dcdcc25f67417c359ab1a77afdbeb6d70"},
      {"dtls offer first", dtls_fingerprints_binding(offer, answer),
       "ad670744ad00584e6c05e7f9cad3f039ab6e4278999720128f0b6240619d32ca"},
      {"dtls swapped", dtls_fingerprints_binding(answer, offer),
       "8273508fe208c2ac6216244820862347a0b77fd4b8adac28cacccdb0f9976801"},
      {"parts 2+1", channel_binding("x", {ByteView(one_two), ByteView(three)}),
       "b3427966df7c6023d575feeb7f20711c1923d4e97866426eb5a41330f917ecad"},
      {"parts 1+2", channel_binding("x", {ByteView(one), ByteView(two_three)}),
       "7dd53e6db99dd8f83e1a6514349d5e8c6b1bad9f2005acfddb337f20a9b1cec0"},
      {"one empty part", channel_binding("x", {ByteView(empty)}),
       "1bd6b2f9c3e49c2432d02bae658454796eae7e35b674cb7e1e1eace788be870a"},
      {"no parts", channel_binding("x", std::span<const ByteView>{}),
       "e022c377bb5a2777c219ccf8aaaddf0be0889df767d7696a1175b55fb0308bc7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::to_hex(c.got), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zentra::session
