#include "runtime/log_excerpt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "support/captured_log.hpp"
#include "support/log_unescape.hpp"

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
  const std::string euro = "\xE2\x82\xAC";       // three bytes
  const std::string rlo = "\xE2\x80\xAE";        // right-to-left override
  const std::string tag_a = "\xF3\xA0\x81\x81";  // tag Latin capital A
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
      {"a backslash across the limit", std::string(299, 'g') + "\\x",
       std::string(299, 'g') + "...[2 more bytes]"},
      // U+202E, three bytes, is eight once escaped.
      {"a character escape across the limit", std::string(293, 'h') + rlo + "x",
       std::string(293, 'h') + "...[4 more bytes]"},
      {"a character escape ending at the limit", std::string(292, 'i') + rlo + "x",
       std::string(292, 'i') + "\\u{202E}...[1 more bytes]"},
      // U+E0041, a tag character of four bytes, is nine once escaped.
      {"a five-digit escape across the limit", std::string(292, 'j') + tag_a + "x",
       std::string(292, 'j') + "...[5 more bytes]"},
      {"a five-digit escape ending at the limit", std::string(291, 'k') + tag_a + "x",
       std::string(291, 'k') + "\\u{E0041}...[1 more bytes]"},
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
      // A backslash of the text's own cannot pass for an escape.
      {"a forged escaped line feed", "x\\n1797330000 forged", "x\\\\n1797330000 forged"},
      {"a forged byte escape", "\\x0a", "\\\\x0a"},
      {"line separator",
       "a\xE2\x80\xA8"
       "1797330000 forged",
       "a\\u{2028}1797330000 forged"},
      {"paragraph separator", "a\xE2\x80\xA9", "a\\u{2029}"},
      // "invoice_\u{202E}fdp.exe" shows as "invoice_exe.pdf".
      {"right-to-left override",
       "invoice_\xE2\x80\xAE"
       "fdp.exe",
       "invoice_\\u{202E}fdp.exe"},
      {"bidi embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
       "\\u{202A}\\u{202B}\\u{202C}\\u{202D}"},
      {"bidi isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
       "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"zero-width space inside a word",
       "ad\xE2\x80\x8B"
       "min",
       "ad\\u{200B}min"},
      {"zero-width joiners and direction marks", "\xE2\x80\x8C\xE2\x80\x8D\xE2\x80\x8E\xE2\x80\x8F",
       "\\u{200C}\\u{200D}\\u{200E}\\u{200F}"},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "id",
       "\\u{FEFF}id"},
      {"Arabic letter mark", "a\xD8\x9C", "a\\u{061C}"},
      {"word joiner and invisible operators", "\xE2\x81\xA0\xE2\x81\xA1\xE2\x81\xA4",
       "\\u{2060}\\u{2061}\\u{2064}"},
      {"deprecated shaping controls", "\xE2\x81\xAA\xE2\x81\xAF", "\\u{206A}\\u{206F}"},
      {"soft hyphen inside a word",
       "ad\xC2\xAD"
       "min",
       "ad\\u{00AD}min"},
      {"Mongolian vowel separator", "a\xE1\xA0\x8E", "a\\u{180E}"},
      {"combining grapheme joiner", "a\xCD\x8F", "a\\u{034F}"},
      // Fillers that show as nothing, so a name can look empty or shorter.
      {"Hangul fillers", "\xE1\x85\x9F\xE3\x85\xA4", "\\u{115F}\\u{3164}"},
      {"interlinear annotation", "a\xEF\xBF\xB9hidden\xEF\xBF\xBA\xEF\xBF\xBB",
       "a\\u{FFF9}hidden\\u{FFFA}\\u{FFFB}"},
      {"variation selector", "a\xEF\xB8\x8F", "a\\u{FE0F}"},
      {"supplementary variation selector", "a\xF3\xA0\x84\x80", "a\\u{E0100}"},
      // Tag characters spell a text of their own that no terminal shows:
      // "ok" with "hi" hidden after it, closed by the cancel tag.
      {"tag characters carrying a hidden text",
       "ok\xF3\xA0\x81\xA8\xF3\xA0\x81\xA9\xF3\xA0\x81\xBF", "ok\\u{E0068}\\u{E0069}\\u{E007F}"},
  };
  return cases;
}

TEST(LogExcerpt, ControlsAndBytesOutsideUtf8AreEscapedAndCharactersKept) {
  std::vector<Case> cases = hostile_texts();
  cases.push_back({"characters beyond ASCII", "caf\xC3\xA9 \xE6\xB1\x89 \xF0\x9F\x98\x80",
                   "caf\xC3\xA9 \xE6\xB1\x89 \xF0\x9F\x98\x80"});
  cases.push_back({"no-break space, just past the C1 range", "\xC2\xA0", "\xC2\xA0"});
  // Just outside the escaped runs.
  cases.push_back({"hyphen and en dash beside the zero-width ones", "\xE2\x80\x90\xE2\x80\x93",
                   "\xE2\x80\x90\xE2\x80\x93"});
  cases.push_back({"narrow no-break space after the bidi run", "\xE2\x80\xAF", "\xE2\x80\xAF"});
  cases.push_back({"not sign and registered sign beside the soft hyphen", "\xC2\xAC\xC2\xAE",
                   "\xC2\xAC\xC2\xAE"});
  cases.push_back(
      {"superscript zero after the deprecated controls", "\xE2\x81\xB0", "\xE2\x81\xB0"});
  cases.push_back({"replacement character after the annotations", "\xEF\xBF\xBD", "\xEF\xBF\xBD"});
  cases.push_back(
      {"supplementary private use after the tags", "\xF3\xB0\x80\x80", "\xF3\xB0\x80\x80"});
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
    // Well-formed, so no stray byte either.
    ASSERT_TRUE(base::is_utf8(message)) << message;
    for (std::size_t at = 0; at < message.size();) {
      const char32_t c = base::next_code_point(message, at);
      EXPECT_FALSE(testing::excerpt_escapes(c))
          << "U+" << std::hex << static_cast<std::uint32_t>(c) << " in " << message;
    }
  }
}

// Texts short enough never to be cut: each byte is at most four once escaped.
constexpr std::size_t kUncutBytes = kLogExcerptBytes / 4;

void expect_round_trip(std::string_view text) {
  const std::string excerpt = log_excerpt(text);
  const auto back = testing::log_unescape(excerpt);
  ASSERT_TRUE(back.has_value()) << excerpt;
  EXPECT_EQ(*back, text) << excerpt;
}

TEST(LogExcerpt, AReaderGetsTheTextBackFromAnExcerptNotCut) {
  for (const Case& c : hostile_texts()) {
    SCOPED_TRACE(c.name);
    if (c.text.size() <= kUncutBytes) expect_round_trip(c.text);
  }
  // Every single byte, and every character around the escaped runs.
  for (int byte = 0; byte < 256; ++byte)
    expect_round_trip(std::string(1, static_cast<char>(byte)));
  for (const char32_t first : {0x80, 0x2000, 0x2060, 0xfef0, 0xffe0, 0xe0060, 0xe0fe0}) {
    for (char32_t c = first; c < first + 0x30; ++c) {
      if (c >= 0xd800 && c <= 0xdfff) continue;
      std::string text = "a";
      base::append_utf8(text, c);
      expect_round_trip(text + "b");
    }
  }
  // Random texts, fixed seed: pieces that escape differently, next to each
  // other, and plain random bytes.
  const std::vector<std::string> pieces = {
      "a",
      "\\",
      "\\n",
      "\\x",
      "\\u{",
      "202E}",
      "\n",
      "\r",
      "\t",
      "\x7f",
      "\xC2\x9B",
      "\xC2\xA0",
      "\xE2\x80\xAE",
      "\xE2\x80\xA8",
      "\xEF\xBB\xBF",
      "\xE2\x81\xA6",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xC2\xAD",
      "\xF3\xA0\x81\x81",
      "E0041}",
      "\xE2\x80",
      "\xED\xA0\x80",
      "\xC0\xAF",
      "\x80",
      "\xFF",
      "x0a",
  };
  std::mt19937 random(20250611);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    while (text.size() + 4 <= kUncutBytes && text.size() < static_cast<std::size_t>(round % 70))
      text +=
          round % 2 == 0 ? pieces[pick(random)] : std::string(1, static_cast<char>(byte(random)));
    SCOPED_TRACE(round);
    expect_round_trip(text);
    if (HasFatalFailure()) return;
  }
}

// The reader the tests and the fuzz target judge by takes only the forms the
// excerpt writes, so a malformed escape shows as a failure, not as a text.
TEST(LogExcerpt, AReaderTakesOnlyTheEscapesAnExcerptWrites) {
  struct Read {
    const char* escaped;
    std::optional<std::string> text;
  };
  const Read reads[] = {
      {"\\u{202E}", "\xE2\x80\xAE"},
      {"\\u{00AD}", "\xC2\xAD"},
      {"\\u{E0041}", "\xF3\xA0\x81\x81"},
      {"\\u{10FFFF}", "\xF4\x8F\xBF\xBF"},
      {"\\u{AD}", std::nullopt},
      {"\\u{0E0041}", std::nullopt},
      {"\\u{1234567}", std::nullopt},
      {"\\u{110000}", std::nullopt},
      {"\\u{e0041}", std::nullopt},
      {"\\u{E0041", std::nullopt},
      {"\\x0A", std::nullopt},
      {"a\\", std::nullopt},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.escaped);
    EXPECT_EQ(testing::log_unescape(r.escaped), r.text);
  }
}

}  // namespace
}  // namespace zentra::runtime
