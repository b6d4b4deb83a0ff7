#include "runtime/log_excerpt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace zentra::runtime {
namespace {

TEST(LogExcerpt, LimitIsPinned) {
  EXPECT_EQ(kLogExcerptBytes, 300u);
}

TEST(LogExcerpt, ShortTextsStayAndLongOnesAreCutWithTheRestCounted) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"at the limit", std::string(300, 'a'), std::string(300, 'a')},
      {"one over", std::string(301, 'a'), std::string(300, 'a') + "...[1 more bytes]"},
      {"a server body of 4 MiB", std::string(4 * 1024 * 1024, 'b'),
       std::string(300, 'b') + "...[4194004 more bytes]"},
      // The limit falls after the euro sign's first byte: the sign goes whole.
      {"a sequence across the limit", std::string(299, 'c') + euro + "tail",
       std::string(299, 'c') + "...[7 more bytes]"},
      {"a sequence ending at the limit", std::string(297, 'd') + euro + "tail",
       std::string(297, 'd') + euro + "...[4 more bytes]"},
      // Not UTF-8 at all: cut at the limit all the same.
      {"only continuation bytes", std::string(400, '\x80'),
       std::string(300, '\x80') + "...[100 more bytes]"},
      {"line feeds kept", "a\nb", "a\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cut = log_excerpt(c.text);
    EXPECT_EQ(cut, c.expected);
    if (base::is_utf8(c.text)) {
      EXPECT_TRUE(base::is_utf8(cut));
    }
  }
}

}  // namespace
}  // namespace zentra::runtime
