#include "base/json_record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zentra::base {
namespace {

struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// A record exercising every kind of presence and nesting.
struct Sample {
  std::string name;
  std::optional<std::array<std::uint8_t, 2>> pair;  // keyed optional
  Point origin;
  std::vector<Point> path;
  bool flag = false;  // defaulted
};

}  // namespace

template <>
struct JsonRecordOf<Point> {
  static const JsonRecord& get() {
    static constexpr JsonField kFields[] = {json_field<&Point::x>("x"), json_field<&Point::y>("y")};
    static constexpr JsonRecord kRecord{"Point", kFields};
    return kRecord;
  }
};

template <>
struct JsonRecordOf<Sample> {
  static const JsonRecord& get() {
    static constexpr JsonField kFields[] = {
        json_field<&Sample::name>("name"),
        json_field<&Sample::pair>("pair", JsonPresence::KeyedOptional),
        json_field<&Sample::origin>("origin"),
        json_field<&Sample::path>("path"),
        json_field<&Sample::flag>("flag", JsonPresence::Defaulted),
    };
    static constexpr JsonRecord kRecord{"Sample", kFields};
    return kRecord;
  }
};

namespace {

std::string outcome(std::string_view text) {
  auto result = parse_json<Sample>(text);
  return result ? "<ok>" : result.error().message();
}

TEST(JsonRecord, KeyedFormInAnyOrderWithUnknownKeysSkipped) {
  auto sample = parse_json<Sample>(
      R"({"flag":true,"path":[{"y":2,"x":1},[3,4]],"extra":{"deep":[[{"x":[]}]],"n":null},)"
      R"("origin":[-5,6],"name":"n\u0041","pair":[7,8]})");
  ASSERT_TRUE(sample) << sample.error().message();
  EXPECT_EQ(sample->name, "nA");
  EXPECT_EQ(sample->pair, (std::array<std::uint8_t, 2>{7, 8}));
  EXPECT_EQ(sample->origin.x, -5);
  EXPECT_EQ(sample->origin.y, 6);
  ASSERT_EQ(sample->path.size(), 2u);
  EXPECT_EQ(sample->path[0].x, 1);
  EXPECT_EQ(sample->path[1].y, 4);
  EXPECT_TRUE(sample->flag);
}

TEST(JsonRecord, AbsenceRules) {
  // Keyed optional and defaulted fields may be left out of the keyed form.
  auto minimal = parse_json<Sample>(R"({"name":"","origin":{"x":0,"y":0},"path":[]})");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_FALSE(minimal->pair.has_value());
  EXPECT_FALSE(minimal->flag);
  // null stands for an absent optional.
  auto null_pair = parse_json<Sample>(R"({"name":"","pair":null,"origin":[0,0],"path":[]})");
  ASSERT_TRUE(null_pair);
  EXPECT_FALSE(null_pair->pair.has_value());
  // In the positional form only the defaulted tail may be left out.
  auto positional = parse_json<Sample>(R"(["a",null,[1,2],[]])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->origin.y, 2);
  EXPECT_FALSE(positional->flag);
}

TEST(JsonRecord, RecordLevelErrors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // The first missing required field in declared order, placed after "}".
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"path":[]})", "missing field `name` at line 1 column 11"},
      {R"({"name":"","path":[] } )", "missing field `origin` at line 1 column 22"},
      {R"({"name":"","origin":{"x":1},"path":[]})", "missing field `y` at line 1 column 27"},
      // Duplicates fail at the second occurrence, a null first value included.
      {R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 19"},
      {R"({"pair":null,"pair":null})", "duplicate field `pair` at line 1 column 20"},
      // Keys are compared byte for byte.
      {R"({"Name":"a","origin":[0,0],"path":[]})", "missing field `name` at line 1 column 37"},
      // Positional form.
      {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
      {R"(["a",null,[0,0]])",
       "invalid length 3, expected struct Sample with 5 elements at line 1 column 16"},
      {R"(["a",null,[0,0],[],true,1])", "trailing characters at line 1 column 25"},
      {R"(["a",[1,2],[0]])",
       "invalid length 1, expected struct Point with 2 elements at line 1 column 14"},
      // Anything else in place of a record.
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"({"name":"","origin":5,"path":[]})",
       "invalid type: integer `5`, expected struct Point at line 1 column 21"},
      {R"({"name":"","origin":[0,0],"path":{}})",
       "invalid type: map, expected a sequence at line 1 column 33"},
      // Syntax inside records.
      {R"({"name":"",})", "trailing comma at line 1 column 12"},
      {R"({"name":"" "origin":[0,0]})", "expected `,` or `}` at line 1 column 12"},
      {R"({"name":"","origin":[0,0],"path":[]} x)", "trailing characters at line 1 column 38"},
      {R"({"name":"","origin":[0,0],"path":[])", "EOF while parsing an object at line 1 column 35"},
      // The value of an unknown key must still be valid JSON.
      {R"({"junk":[1,}})", "expected value at line 1 column 12"},
  };
  for (auto [text, message] : cases)
    EXPECT_EQ(outcome(text), message) << text;
}

TEST(JsonRecord, DeepUnknownValueIsSkippedButDeepTypedValueIsNot) {
  constexpr std::size_t kLevels = 1'000'000;
  const std::string text = R"({"name":"a","junk":)" + std::string(kLevels, '[') +
                           std::string(kLevels, ']') + R"(,"origin":[0,0],"path":[]})";
  auto sample = parse_json<Sample>(text);
  ASSERT_TRUE(sample) << sample.error().message();
  EXPECT_EQ(sample->name, "a");
}

TEST(JsonRecord, WritesCompactObjectsInDeclaredOrder) {
  Sample sample;
  sample.name = "q\"\\/\x01\xC3\xA9";
  sample.origin = {-1, 2};
  sample.path.push_back({3, 4});
  EXPECT_EQ(to_json_text(sample),
            R"({"name":"q\"\\/\u0001)"
            "\xC3\xA9"
            R"(","pair":null,"origin":{"x":-1,"y":2},"path":[{"x":3,"y":4}],"flag":false})");

  sample.pair = std::array<std::uint8_t, 2>{0, 255};
  sample.flag = true;
  const std::string text = to_json_text(sample);
  auto back = parse_json<Sample>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(to_json_text(*back), text);
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  JsonWriter writer;
  writer.begin_array();
  writer.string(std::string_view("\"\\\b\t\n\f\r\x00\x1f\x7f/<>\xE2\x82\xAC", 16));
  writer.unsigned_integer(18446744073709551615u);
  writer.signed_integer(INT64_MIN);
  writer.boolean(true);
  writer.null();
  writer.begin_object();
  writer.end_object();
  writer.begin_array();
  writer.end_array();
  writer.end_array();
  EXPECT_EQ(writer.text(),
            "[\"\\\"\\\\\\b\\t\\n\\f\\r\\u0000\\u001f\x7f/<>\xE2\x82\xAC\","
            "18446744073709551615,-9223372036854775808,true,null,{},[]]");
}

}  // namespace
}  // namespace zentra::base
