#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zentra::base {
namespace {

TEST(Utf8Test, ValidationFollowsTheWellFormedTable) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII longer than a word", "plain ascii text, long", true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"byte 0xFF", "name\xFF", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut off at the end", "ok\xE2\x82", false},
      {"bad continuation", "\xE2\x28\xA1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_utf8(c.bytes), c.valid) << c.what;
    // The lossy decoder keeps valid text as it is and always gives valid text.
    const std::string lossy = to_utf8_lossy(c.bytes);
    EXPECT_TRUE(is_utf8(lossy)) << c.what;
    if (c.valid) {
      EXPECT_EQ(lossy, c.bytes) << c.what;
    }
  }
}

TEST(Utf8Test, LossyDecodingReplacesEachBadByte) {
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(to_utf8_lossy("a\xFF"
                          "b"),
            "a" + replacement + "b");
  // A cut-off sequence is two bad bytes, each replaced; the next character survives.
  EXPECT_EQ(to_utf8_lossy("\xE2\x82"
                          "c"),
            replacement + replacement + "c");
  EXPECT_EQ(to_utf8_lossy("\xED\xA0\x80"), replacement + replacement + replacement);
  EXPECT_EQ(to_utf8_lossy("\xC3\xA9\xFE"), "\xC3\xA9" + replacement);
}

TEST(Utf8Test, CodePointsAndLengths) {
  std::size_t pos = 0;
  const std::string text = "\xE2\x82\xAC\xFFx";
  EXPECT_EQ(next_code_point(text, pos), U'\u20AC');
  EXPECT_EQ(next_code_point(text, pos), kReplacementCharacter);
  EXPECT_EQ(next_code_point(text, pos), U'x');
  EXPECT_EQ(pos, text.size());

  EXPECT_EQ(utf8_sequence_length("\xF0\x9F\x98\x80"), 4u);
  EXPECT_EQ(utf8_sequence_length("\xF0\x9F"), kUtf8Truncated);
  EXPECT_EQ(utf8_sequence_length("\xC0\x80"), 0u);

  EXPECT_EQ(decode_code_point("\xE3\x80\x80"), U'\u3000');
  EXPECT_EQ(decode_code_point("\xE3\x80\x80x"), std::nullopt);
  EXPECT_EQ(decode_code_point("\xE0\x80\xA0"), std::nullopt);  // an overlong space

  for (const char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) {
    std::string encoded;
    append_utf8(encoded, c);
    EXPECT_EQ(decode_code_point(encoded), c);
  }
}

TEST(Utf8Test, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      // Em space, space; next line.
      {"\xe2\x80\x83 x\xc2\x85", "x"},
      // Spaces inside stay; ideographic space.
      {"\t\r\n a b \xe3\x80\x80", "a b"},
      // No-break, Ogham, narrow no-break and mathematical spaces.
      {"\xc2\xa0\xe1\x9a\x80x\xe2\x80\xaf\xe2\x81\x9f", "x"},
      // The zero-width space and the byte-order mark are not white space.
      {"\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf"},
      // Bytes that are not UTF-8 stay.
      {"\xa0x\xc2", "\xa0x\xc2"},
      // Line and paragraph separators: nothing is left.
      {" \xe2\x80\xa8\xe2\x80\xa9 ", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace zentra::base
