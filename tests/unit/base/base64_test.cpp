#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace zentra::base {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(encode_base64(as_bytes(plain)), encoded);
    auto decoded = decode_base64(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(as_chars(*decoded), plain);
  }
}

TEST(Base64, StrictDecodingRefusesEverythingNonCanonical) {
  const std::pair<std::string_view, Base64Error> bad[] = {
      {"Zg", Base64Error::InvalidLength},     // padding missing
      {"Zg=", Base64Error::InvalidLength},    // padding short
      {"Zg===", Base64Error::InvalidLength},  // padding surplus
      {"Z===", Base64Error::InvalidPadding},  // three pad characters
      {"Zh==", Base64Error::NonCanonical},    // unused bits set
      {"Zm9=", Base64Error::NonCanonical},    // unused bits set (two-byte group)
      {"Zm 9v", Base64Error::InvalidLength},  // whitespace
      {"Zm9v\n", Base64Error::InvalidLength},    {"Zm\n9", Base64Error::InvalidSymbol},
      {"Zm9-", Base64Error::InvalidSymbol},   // URL-safe symbol in the standard form
      {"Z=9v", Base64Error::InvalidPadding},  // padding in the middle
      {"Zg==Zg==", Base64Error::InvalidPadding},
  };
  for (auto [text, error] : bad) {
    auto decoded = decode_base64(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), error) << text;
  }
}

TEST(Base64, UrlSafeUnpadded) {
  const Bytes bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(encode_base64url(bytes), "-_-_");
  EXPECT_EQ(encode_base64url(as_bytes("fo")), "Zm8");
  EXPECT_EQ(*decode_base64url("-_-_"), bytes);
  EXPECT_FALSE(decode_base64url("Zm8=").has_value());  // padding is not part of this form
  EXPECT_FALSE(decode_base64url("+/+/").has_value());
  EXPECT_FALSE(decode_base64url("Zm9").has_value());  // unused bits set
  EXPECT_FALSE(decode_base64url("Z").has_value());
}

}  // namespace
}  // namespace zentra::base
