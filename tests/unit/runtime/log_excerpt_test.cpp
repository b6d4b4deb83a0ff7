#include "runtime/log_excerpt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "support/captured_log.hpp"

namespace zentra::runtime {
namespace {

TEST(LogExcerpt, LimitIsPinned) {
  EXPECT_EQ(kLogExcerptBytes, 300u);
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

struct Case {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(LogExcerpt, ShortTextsStayAndLongOnesAreCutWithTheRestCounted) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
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
      // The limit counts the escaped form, and no escape is split.
      {"an escape across the limit", std::string(299, 'e') + "\nx",
       std::string(299, 'e') + "...[2 more bytes]"},
      {"an escape ending at the limit", std::string(298, 'f') + "\nx",
       std::string(298, 'f') + "\\n...[1 more bytes]"},
      {"escapes only", std::string(200, '\n'), repeat("\\n", 150) + "...[50 more bytes]"},
      // Not UTF-8 at all: every byte is escaped, and cut all the same.
      {"only continuation bytes", std::string(400, '\x80'),
       repeat("\\x80", 75) + "...[325 more bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cut = log_excerpt(c.text);
    EXPECT_EQ(cut, c.expected);
    EXPECT_TRUE(base::is_utf8(cut));
  }
}

// Texts a peer or server may send to steer the log or the terminal showing it.
const std::vector<Case>& hostile_texts() {
  static const std::vector<Case> cases = {
      {"a forged line after a line feed",
       "x\n1797330000 setup wizard listening on http://127.0.0.1:1/",
       "x\\n1797330000 setup wizard listening on http://127.0.0.1:1/"},
      {"carriage return over the line", "ok\r1797330000 forged", "ok\\r1797330000 forged"},
      {"CR LF", "a\r\nb", "a\\r\\nb"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"tab", "a\tb", "a\\x09b"},
      {"terminal colour and title", "\x1b[31mred\x1b]0;title\x07",
       "\\x1b[31mred\\x1b]0;title\\x07"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"vertical tab and form feed", "\x0b\x0c", "\\x0b\\x0c"},
      {"C1 control sequence introducer",
       "\xC2\x9B"
       "31m",
       "\\xc2\\x9b31m"},
      {"C1 next line",
       "a\xC2\x85"
       "b",
       "a\\xc2\\x85b"},
      {"a stray byte that is CSI in 8-bit terminals",
       "\x9B"
       "2J",
       "\\x9b2J"},
      {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
      {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"a sequence cut off at the end", "a\xE2\x82", "a\\xe2\\x82"},
      {"a line feed at the cut", std::string(299, 'g') + "\n1797330000 forged",
       std::string(299, 'g') + "...[18 more bytes]"},
  };
  return cases;
}

TEST(LogExcerpt, ControlsAndBytesOutsideUtf8AreEscapedAndCharactersKept) {
  std::vector<Case> cases = hostile_texts();
  cases.push_back({"characters beyond ASCII", "caf\xC3\xA9 \xE6\xB1\x89 \xF0\x9F\x98\x80",
                   "caf\xC3\xA9 \xE6\xB1\x89 \xF0\x9F\x98\x80"});
  cases.push_back({"no-break space, just past the C1 range", "\xC2\xA0", "\xC2\xA0"});
  cases.push_back({"a backslash is the text's own", "a\\nb", "a\\nb"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_excerpt(c.text), c.expected);
  }
}

TEST(LogExcerpt, NoHostileTextStartsALineOfItsOwn) {
  testing::CapturedLog log;
  constexpr std::string_view kPrefix = "signal: server error code=";
  for (const Case& c : hostile_texts())
    log_str(log.logger(), std::string(kPrefix) + log_excerpt(c.text));
  const std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), hostile_texts().size());
  for (const std::string& message : messages) {
    EXPECT_TRUE(message.starts_with(kPrefix)) << message;
    EXPECT_TRUE(base::is_utf8(message)) << message;
    for (const char ch : message) {
      const auto byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "control byte in " << message;
    }
  }
}

}  // namespace
}  // namespace zentra::runtime
