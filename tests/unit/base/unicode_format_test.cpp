#include "base/unicode_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace zentra::base {
namespace {

// Spot checks written from the character names, apart from the generated
// table: the ends of its runs, characters just beside them, and characters
// an outside text has been seen to hide things with.
TEST(UnicodeFormat, FormatAndDefaultIgnorableCharactersAreFoundAndOthersNot) {
  struct Case {
    const char* name;
    char32_t code_point;
    bool expected;
  };
  const Case cases[] = {
      {"soft hyphen", 0x00AD, true},
      {"combining grapheme joiner", 0x034F, true},
      {"Arabic number sign", 0x0600, true},
      {"Arabic letter mark", 0x061C, true},
      {"Hangul choseong filler", 0x115F, true},
      {"Hangul jungseong filler", 0x1160, true},
      {"Mongolian vowel separator", 0x180E, true},
      {"zero-width space", 0x200B, true},
      {"right-to-left mark", 0x200F, true},
      {"left-to-right embedding", 0x202A, true},
      {"right-to-left override", 0x202E, true},
      {"word joiner", 0x2060, true},
      {"invisible plus", 0x2064, true},
      {"unassigned, reserved as ignorable", 0x2065, true},
      {"first strong isolate", 0x2068, true},
      {"inhibit symmetric swapping", 0x206A, true},
      {"nominal digit shapes", 0x206F, true},
      {"Hangul filler", 0x3164, true},
      {"variation selector 1", 0xFE00, true},
      {"variation selector 16", 0xFE0F, true},
      {"byte order mark", 0xFEFF, true},
      {"halfwidth Hangul filler", 0xFFA0, true},
      {"interlinear annotation anchor", 0xFFF9, true},
      {"interlinear annotation terminator", 0xFFFB, true},
      {"Egyptian hieroglyph format control", 0x13430, true},
      {"musical symbol begin beam", 0x1D173, true},
      {"language tag", 0xE0001, true},
      {"tag Latin capital A", 0xE0041, true},
      {"cancel tag", 0xE007F, true},
      {"variation selector 17", 0xE0100, true},
      {"variation selector 256", 0xE01EF, true},
      {"last reserved ignorable", 0xE0FFF, true},
      {"space", 0x20, false},
      {"letter", 'a', false},
      {"DEL, a control not a format character", 0x7F, false},
      {"no-break space", 0x00A0, false},
      {"registered sign after the soft hyphen", 0x00AE, false},
      {"hyphen after the marks", 0x2010, false},
      {"line separator, a separator not a format character", 0x2028, false},
      {"narrow no-break space after the bidi controls", 0x202F, false},
      {"medium mathematical space before the word joiner", 0x205F, false},
      {"superscript zero after the deprecated controls", 0x2070, false},
      {"ideographic space", 0x3000, false},
      {"object replacement character", 0xFFFC, false},
      {"replacement character", 0xFFFD, false},
      {"emoji", 0x1F600, false},
      {"supplementary private use after the tags", 0xF0000, false},
      {"largest code point", 0x10FFFF, false},
      {"beyond Unicode", 0x110000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_format_or_ignorable(c.code_point), c.expected)
        << c.name << " U+" << std::hex << static_cast<std::uint32_t>(c.code_point);
  }
}

}  // namespace
}  // namespace zentra::base
