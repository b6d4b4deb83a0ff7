#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/json_record.hpp"

namespace zentra::base {
namespace {

template <class T>
std::string error_of(std::string_view text) {
  auto result = parse_json<T>(text);
  if (result) return "<ok>";
  return result.error().message();
}

// Positions: line from 1; column = bytes of that line up to and including the
// byte in question. Errors about a value already read point at its last byte;
// errors about what comes next point at that next byte; EOF on an empty text
// is column 0.
TEST(JsonReader, PositionConvention) {
  EXPECT_EQ(error_of<std::string>(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(error_of<std::string>("   "), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(error_of<std::string>("true"),
            "invalid type: boolean `true`, expected a string at line 1 column 4");
  EXPECT_EQ(error_of<std::string>("\n\n  12"),
            "invalid type: integer `12`, expected a string at line 3 column 4");
  EXPECT_EQ(error_of<std::string>("\"a\" x"), "trailing characters at line 1 column 5");
  EXPECT_EQ(error_of<std::string>("\"a\"\n\n x"), "trailing characters at line 3 column 2");
  // A container is not consumed by the type error: the position is before it.
  EXPECT_EQ(error_of<std::string>(" [1]"),
            "invalid type: sequence, expected a string at line 1 column 1");
  EXPECT_EQ(error_of<std::string>("{}"), "invalid type: map, expected a string at line 1 column 0");
}

TEST(JsonReader, Integers) {
  struct Case {
    std::string_view text;
    std::string expected;  // "<ok>" or the message
  };
  const Case u32_cases[] = {
      {"0", "<ok>"},
      {"4294967295", "<ok>"},
      {"-0", "<ok>"},
      {" 7 ", "<ok>"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"99999999999999999999999",
       "invalid value: integer `99999999999999999999999`, expected u32 at line 1 column 23"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1e3`, expected u32 at line 1 column 3"},
      {"-2.5E-7", "invalid type: floating point `-2.5E-7`, expected u32 at line 1 column 7"},
      {"\"1\"", "invalid type: string \"1\", expected u32 at line 1 column 3"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
  };
  for (const Case& c : u32_cases)
    EXPECT_EQ(error_of<std::uint32_t>(c.text), c.expected) << c.text;

  const Case u64_cases[] = {
      {"18446744073709551615", "<ok>"},
      {"18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
  };
  for (const Case& c : u64_cases)
    EXPECT_EQ(error_of<std::uint64_t>(c.text), c.expected) << c.text;

  const Case i64_cases[] = {
      {"-9223372036854775808", "<ok>"},
      {"9223372036854775807", "<ok>"},
      {"-9223372036854775809",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"1.5", "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
  };
  for (const Case& c : i64_cases)
    EXPECT_EQ(error_of<std::int64_t>(c.text), c.expected) << c.text;

  EXPECT_EQ(parse_json<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(parse_json<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(parse_json<std::int64_t>("-42").value(), -42);
  EXPECT_EQ(parse_json<std::uint32_t>("-0").value(), 0u);
}

TEST(JsonReader, StringsDecodeEscapesAndRejectMalformedText) {
  const std::pair<std::string_view, std::string_view> good[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"\xE2\x82\xAC raw\"", "\xE2\x82\xAC raw"},
      {R"("")", ""},
  };
  for (auto [text, value] : good) {
    auto result = parse_json<std::string>(text);
    ASSERT_TRUE(result) << text << ": " << result.error().message();
    EXPECT_EQ(*result, value);
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "invalid escape at line 1 column 6"},
      {R"("\ud83d")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ude00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},      // overlong
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
  };
  for (auto [text, message] : bad)
    EXPECT_EQ(error_of<std::string>(text), message) << text;
}

TEST(JsonReader, SecretStringsReadLikeStrings) {
  auto secret = parse_json<SecretString>(R"("t\u00f6ken")");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->view(), "t\xC3\xB6ken");
}

TEST(JsonReader, BooleansAndLiterals) {
  EXPECT_TRUE(parse_json<bool>("true").value());
  EXPECT_FALSE(parse_json<bool>(" false ").value());
  EXPECT_EQ(error_of<bool>("1"),
            "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(error_of<bool>("\"true\""),
            "invalid type: string \"true\", expected a boolean at line 1 column 6");
  EXPECT_EQ(error_of<bool>("True"), "expected value at line 1 column 1");
  EXPECT_EQ(error_of<bool>("tru"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(error_of<bool>("trux"), "expected ident at line 1 column 4");
}

TEST(JsonReader, SkipsAnyValidValueAndRejectsInvalidOnes) {
  const std::string_view valid[] = {
      "1",
      "-1.5e+10",
      "\"s\"",
      "null",
      "true",
      "[]",
      "{}",
      "[1,[2,{\"a\":[]}],\"x\"]",
      " { \"a\" : { \"b\" : [ null , false ] } , \"c\" : 3 } ",
  };
  for (std::string_view text : valid) {
    JsonReader reader(text);
    auto ok = reader.skip_value();
    ASSERT_TRUE(ok) << text << ": " << ok.error().message();
    EXPECT_TRUE(reader.finish()) << text;
  }
  const std::pair<std::string_view, std::string_view> invalid[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[[[", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"]", "expected value at line 1 column 1"},
  };
  for (auto [text, message] : invalid) {
    JsonReader reader(text);
    auto ok = reader.skip_value();
    ASSERT_FALSE(ok) << text;
    EXPECT_EQ(ok.error().message(), message) << text;
  }
}

TEST(JsonReader, SkippingAMillionLevelsNeedsNoRecursion) {
  constexpr std::size_t kLevels = 1'000'000;
  const std::string deep = std::string(kLevels, '[') + std::string(kLevels, ']');
  JsonReader reader(deep);
  ASSERT_TRUE(reader.skip_value());
  EXPECT_TRUE(reader.finish());

  const std::string unclosed = std::string(kLevels, '[');
  JsonReader broken(unclosed);
  auto ok = broken.skip_value();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), "EOF while parsing a value");
}

TEST(JsonReader, RecursionLimitCountsTheTopLevelValue) {
  const std::string text = std::string(JsonReader::kMaxDepth, '[');
  JsonReader reader(text);
  for (std::size_t level = 1; level < JsonReader::kMaxDepth; ++level) {
    ASSERT_TRUE(reader.begin_array("a sequence")) << level;
    ASSERT_TRUE(reader.next_element().value_or(false)) << level;
  }
  auto refused = reader.begin_array("a sequence");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, ArraysOfValues) {
  auto values = parse_json<std::vector<std::uint32_t>>(" [ 1 , 2,3 ] ");
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(error_of<std::vector<std::string>>("\"a\""),
            "invalid type: string \"a\", expected a sequence at line 1 column 3");
  EXPECT_EQ(error_of<std::vector<std::string>>("[\"a\",1]"),
            "invalid type: integer `1`, expected a string at line 1 column 6");
}

TEST(JsonReader, FixedByteArrays) {
  using Four = std::array<std::uint8_t, 4>;
  EXPECT_EQ(parse_json<Four>("[0,1,254,255]").value(), (Four{0, 1, 254, 255}));
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"[1,2,3]", "invalid length 3, expected an array of length 4 at line 1 column 7"},
      {"[1,2,3,4,5]", "trailing characters at line 1 column 10"},
      {"[1,2,3,256]", "invalid value: integer `256`, expected u8 at line 1 column 10"},
      {"[1,2,3,-1]", "invalid value: integer `-1`, expected u8 at line 1 column 9"},
      {"[1,2,3,1.0]", "invalid type: floating point `1.0`, expected u8 at line 1 column 10"},
      {"\"AAAA\"",
       "invalid type: string \"AAAA\", expected an array of length 4 at line 1 column 6"},
      {"null", "invalid type: null, expected an array of length 4 at line 1 column 4"},
  };
  for (auto [text, message] : bad)
    EXPECT_EQ(error_of<Four>(text), message) << text;
}

}  // namespace
}  // namespace zentra::base
