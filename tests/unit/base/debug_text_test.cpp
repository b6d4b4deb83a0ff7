#include "base/debug_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zentra::base {
namespace {

using namespace std::string_literals;

TEST(DebugText, EscapesQuotesBackslashesAndEveryControlCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"nul\0end"s, R"("nul\0end")"},
      {"\x1b[31mred", R"("\u{1b}[31mred")"},
      {"\x7f", R"("\u{7f}")"},
      // C1 controls, U+0080 to U+009F, in their UTF-8 form.
      {"\xc2\x80", R"("\u{80}")"},
      {"csi\xc2\x9b"
       "2J",
       R"("csi\u{9b}2J")"},
      {"\xc2\x9f", R"("\u{9f}")"},
      // Neighbours that are no controls stay as they are.
      {"\xc2\xa0 no-break space, \xc3\xa9", "\"\xc2\xa0 no-break space, \xc3\xa9\""},
      // A lone lead byte at the end is left alone.
      {"end\xc2", "\"end\xc2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(debug_quoted(c.in), c.out);
  }
}

}  // namespace
}  // namespace zentra::base
