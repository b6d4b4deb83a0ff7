#include "cloud/et_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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
  for (const auto& [chunks, lines] : cases)
    EXPECT_EQ(split(chunks), lines) << ::testing::PrintToString(chunks);
}

TEST(EtLines, AnEndlessLineComesInBoundedOverlappingPieces) {
  EXPECT_EQ(kEtLineOverlapBytes, 35u);
  std::string long_text;
  for (int i = 0; long_text.size() < kEtMaxLineBytes * 2 + 5; ++i)
    long_text += std::to_string(i) + ",";
  long_text.resize(kEtMaxLineBytes * 2 + 5);
  const auto lines = split({long_text.substr(0, 1000), long_text.substr(1000) + "\n"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), kEtMaxLineBytes);
  EXPECT_EQ(lines[1].size(), kEtMaxLineBytes);
  EXPECT_EQ(lines[2].size(), 2 * kEtLineOverlapBytes + 5);
  // Each piece starts with the end of the one before; without those repeats
  // the pieces are the line.
  std::string joined = lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, kEtLineOverlapBytes),
              lines[i - 1].substr(lines[i - 1].size() - kEtLineOverlapBytes));
    joined += lines[i].substr(kEtLineOverlapBytes);
  }
  EXPECT_EQ(joined, long_text);
}

TEST(EtLines, AStreamEndingRightAfterACutAddsNoRepeatedPiece) {
  const std::string exact(kEtMaxLineBytes, 'x');
  EXPECT_EQ(split({exact}), Lines{exact});
  EXPECT_EQ(split({exact + "tail"}),
            (Lines{exact, std::string(kEtLineOverlapBytes, 'x') + "tail"}));
}

// The rejection text is seen wherever a cut of an endless line falls in it,
// the first cut or a later one, and however the stream arrives in chunks.
TEST(EtLines, TheRejectionIsSeenWhereACutFallsInsideIt) {
  const std::size_t length = kEtUnknownCredential.size();
  for (const std::size_t cut : {kEtMaxLineBytes, 2 * kEtMaxLineBytes - kEtLineOverlapBytes}) {
    for (std::size_t at = cut - length; at <= cut; ++at) {
      std::string text(at, 'y');
      text += kEtUnknownCredential;
      text += std::string(kEtMaxLineBytes, 'z');
      for (const std::size_t chunk : {text.size(), std::size_t{4096}, std::size_t{1021}}) {
        std::vector<std::string> chunks;
        for (std::size_t pos = 0; pos < text.size(); pos += chunk)
          chunks.push_back(text.substr(pos, chunk));
        const auto lines = split(chunks);
        EXPECT_TRUE(std::ranges::any_of(
            lines, [](const std::string& line) { return is_unknown_credential(line); }))
            << "at " << at << " chunk " << chunk;
      }
    }
  }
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
