#include "cloud/outbound.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zentra::cloud {
namespace {

std::string error_of(std::string_view text) {
  auto message = read_outbound(text);
  return message ? "<ok>" : message.error().message();
}

TEST(Outbound, ReadsEveryMemberInAnyOrder) {
  auto message = read_outbound(
      R"( {"code":"c","list":["a","b","a"],"online":false,"device":"d","conn":"k",)"
      R"("data": {"sdp" : "v=0\r\n", "n":[1.5e3,null]} ,"session":"s","fromName":"N",)"
      R"("fromConn":"fc","from":"f","type":"invite"} )");
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(message->type, "invite");
  EXPECT_EQ(message->from, "f");
  EXPECT_EQ(message->from_conn, "fc");
  EXPECT_EQ(message->from_name, "N");
  EXPECT_EQ(message->session, "s");
  ASSERT_TRUE(message->data);
  // Kept exactly as written, inner whitespace and number form included.
  EXPECT_EQ(message->data->text, R"({"sdp" : "v=0\r\n", "n":[1.5e3,null]})");
  EXPECT_EQ(message->conn, "k");
  EXPECT_EQ(message->device, "d");
  EXPECT_EQ(message->online, false);
  EXPECT_EQ(message->list, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(message->code, "c");
}

TEST(Outbound, AbsentMembersReadEmpty) {
  auto message = read_outbound(R"({"type":"welcome"})");
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(*message, Outbound{.type = "welcome"});
}

TEST(Outbound, NullMeansAbsentOnlyForDataAndOnline) {
  auto message = read_outbound(R"({"type":"presence","online":null,"data":null,"device":"x"})");
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_FALSE(message->online.has_value());
  EXPECT_FALSE(message->data.has_value());
  EXPECT_EQ(message->device, "x");
}

TEST(Outbound, DataKeepsAnyNonNullValue) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"t","data":"webrtc"})", R"("webrtc")"},
      {R"({"type":"t","data":7})", "7"},
      {R"({"type":"t","data":false})", "false"},
      {R"({"type":"t","data":[]})", "[]"},
      {R"({"type":"t","data":{"a":1,"a":2}})", R"({"a":1,"a":2})"},
  };
  for (const auto& [text, data] : cases) {
    auto message = read_outbound(text);
    ASSERT_TRUE(message) << text << ": " << message.error().message();
    ASSERT_TRUE(message->data) << text;
    EXPECT_EQ(message->data->text, data) << text;
  }
}

TEST(Outbound, UnknownMembersAreSkippedWhateverTheirValue) {
  auto message = read_outbound(
      R"({"extra":{"nested":[1,{"deep":[true,null]}]},"type":"welcome","Type":5,"conn":"c1"})");
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(message->type, "welcome");
  EXPECT_EQ(message->conn, "c1");
}

TEST(Outbound, InvalidMessagesNameTheirCause) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"not json", "expected ident at line 1 column 2"},
      {R"({"conn":"c"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"a","type":"b"})", "duplicate field `type` at line 1 column 19"},
      {R"({"type":"a","online":null,"online":true})",
       "duplicate field `online` at line 1 column 35"},
      {R"({"type":"a"}{"type":"b"})", "trailing characters at line 1 column 13"},
      {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"type":"presence","device":null})",
       "invalid type: null, expected a string at line 1 column 32"},
      {R"({"type":"presence","online":"yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 33)"},
      {R"({"type":"presence-snapshot","list":null})",
       "invalid type: null, expected a sequence at line 1 column 39"},
      {R"({"type":"presence-snapshot","list":["a",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 41"},
      {R"({"type":"welcome","conn":5})",
       "invalid type: integer `5`, expected a string at line 1 column 26"},
      {R"({"type":"t","data":{"a":}})", "expected value at line 1 column 25"},
      {R"(["welcome"])", "invalid type: sequence, expected struct Outbound at line 1 column 0"},
      {R"("welcome")",
       R"(invalid type: string "welcome", expected struct Outbound at line 1 column 9)"},
      {R"({"type":"welcome")", "EOF while parsing an object at line 1 column 17"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(error_of(text), error) << text;
}

TEST(Outbound, DataTextMembersForTheInviteHandler) {
  struct Case {
    std::string_view message;
    std::string_view key;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"type":"invite","data":{"transport":"webrtc","sdp":"v=0"}})", "transport", "webrtc"},
      {R"({"type":"invite","data":{"transport":"webrtc","sdp":"v=0"}})", "sdp", "v=0"},
      {R"({"type":"invite","data":{"sdp":""}})", "sdp", ""},
      {R"({"type":"invite","data":{"sdp":5}})", "sdp", std::nullopt},
      {R"({"type":"invite","data":{"sdp":null}})", "sdp", std::nullopt},
      {R"({"type":"invite","data":{"x":{"sdp":"inner"}}})", "sdp", std::nullopt},
      {R"({"type":"invite","data":{"sdp":"a","sdp":"b"}})", "sdp", "b"},
      {R"({"type":"invite","data":{"sdp":"a","sdp":1}})", "sdp", std::nullopt},
      {R"({"type":"invite","data":"sdp"})", "sdp", std::nullopt},
      {R"({"type":"invite","data":["sdp","x"]})", "sdp", std::nullopt},
      {R"({"type":"invite","data":null})", "sdp", std::nullopt},
      {R"({"type":"invite"})", "sdp", std::nullopt},
  };
  for (const Case& c : cases) {
    auto message = read_outbound(c.message);
    ASSERT_TRUE(message) << c.message;
    EXPECT_EQ(outbound_data_text(*message, c.key), c.text) << c.message << " " << c.key;
  }
}

}  // namespace
}  // namespace zentra::cloud
