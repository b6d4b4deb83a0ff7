#include <gtest/gtest.h>

#include "cloud/et_lines.hpp"

namespace zentra::cloud {
namespace {

using Lines = std::vector<std::string>;

// Feeds `chunks` one after the other and collects every line, the last
// unterminated one included.
Lines split(const std::vector<std::string>& chunks) {
  EtLineSplitter splitter;
  Lines lines;
  for (const auto& chunk : chunks) {
    auto got = splitter.feed(base::as_bytes(chunk));
    lines.insert(lines.end(), got.begin(), got.end());
  }
  if (auto last = splitter.finish()) lines.push_back(*last);
  return lines;
}

TEST(EtLines, SplittingTable) {
  const std::pair<std::vector<std::string>, Lines> cases[] = {
      {{"abc\r\ndef"}, {"abc", "def"}},
      {{"abc\n"}, {"abc"}},
      {{"\n\n\r\n"}, {"", "", ""}},
      {{"a\rb\n"}, {"a\rb"}},
      {{"abc\r"}, {"abc\r"}},  // a carriage return goes only with a line feed
      {{"ab", "c\r", "\nd", "ef\n"}, {"abc", "def"}},
      {{""}, {}},
      {{"bad \xFF\xFE byte\n", "ok\n"}, {"bad \xEF\xBF\xBD\xEF\xBF\xBD byte", "ok"}},
      {{"cut \xE7\xBD", "\x91 joined\n"}, {"cut \xE7\xBD\x91 joined"}},
      {{"short \xE7\xBD\n"}, {"short \xEF\xBF\xBD\xEF\xBF\xBD"}},
      {{"\xED\xA0\x80\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},  // a surrogate is not UTF-8
  };
  for (const auto& [chunks, lines] : cases) EXPECT_EQ(split(chunks), lines) << ::testing::PrintToString(chunks);
}

TEST(EtLines, AnEndlessLineComesInBoundedPieces) {
  const std::string long_text(kEtMaxLineBytes * 2 + 5, 'x');
  const auto lines = split({long_text.substr(0, 1000), long_text.substr(1000) + "\n"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), kEtMaxLineBytes);
  EXPECT_EQ(lines[1].size(), kEtMaxLineBytes);
  EXPECT_EQ(lines[2], "xxxxx");
}

TEST(EtLines, UnknownCredentialIsFoundInsideALineWithExactCase) {
  EXPECT_TRUE(is_unknown_credential("invalid proof and unknown credential"));
  EXPECT_TRUE(is_unknown_credential("2026 WARN peer 7: invalid proof and unknown credential (x)"));
  EXPECT_FALSE(is_unknown_credential("Invalid Proof And Unknown Credential"));
  EXPECT_FALSE(is_unknown_credential("invalid proof and unknown"));
  EXPECT_FALSE(is_unknown_credential(""));
}

}  // namespace
}  // namespace zentra::cloud
