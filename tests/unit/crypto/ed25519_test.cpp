#include "crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "support/sodium_key.hpp"

namespace zentra::crypto {
namespace {

base::Bytes from_hex(std::string_view hex) {
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const base::Bytes& bytes) {
  return std::span<const std::uint8_t, N>(bytes.data(), N);
}

// RFC 8032, section 7.1, TEST 1 (empty message).
TEST(Ed25519, Rfc8032TestOne) {
  const base::Bytes seed =
      from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Ed25519SigningKey key(fixed<32>(seed));
  EXPECT_EQ(base::to_hex(key.public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Ed25519Signature signature = key.sign({});
  EXPECT_EQ(base::to_hex(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(key.public_key(), {}, signature));
}

TEST(Ed25519, AgreesWithAnIndependentImplementation) {
  const testing::SodiumKey sodium(9);
  base::Bytes seed(32, 9);
  const Ed25519SigningKey ours(fixed<32>(seed));
  EXPECT_EQ(base::encode_base64(ours.public_key()), sodium.public_base64());

  const std::string message = "zentra\nmessage";
  const Ed25519Signature signature = ours.sign(base::as_bytes(message));
  EXPECT_TRUE(testing::sodium_verifies(ours.public_key(), message, signature));
  const base::Bytes theirs = sodium.sign(message);
  EXPECT_TRUE(ed25519_verify(ours.public_key(), base::as_bytes(message), fixed<64>(theirs)));
  EXPECT_FALSE(
      ed25519_verify(ours.public_key(), base::as_bytes("zentra\nmessagE"), fixed<64>(theirs)));
}

TEST(Ed25519, PointDecoding) {
  const auto encoding = [](std::uint8_t first, std::uint8_t last = 0) {
    base::ByteArray<32> out{};
    out[0] = first;
    out[31] = last;
    return out;
  };
  const testing::SodiumKey sodium(5);
  base::ByteArray<32> sodium_public;
  std::copy(std::begin(sodium.public_key), std::end(sodium.public_key), sodium_public.begin());
  struct Case {
    const char* what;
    base::ByteArray<32> bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"a real public key", sodium_public, true},
      {"identity (small order)", encoding(1), true},
      {"y = -1 (small order)",
       [] {
         base::ByteArray<32> out;
         out.fill(0xff);
         out[0] = 0xec;
         out[31] = 0x7f;
         return out;
       }(),
       true},
      {"y = 3", encoding(3), true},
      {"y = 3 with the sign bit", encoding(3, 0x80), true},
      {"y = 2", encoding(2), false},
      {"y = 7", encoding(7), false},
      {"y = 11", encoding(11), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ed25519_point_decodes(c.bytes), c.decodes) << c.what;
}

}  // namespace
}  // namespace zentra::crypto
