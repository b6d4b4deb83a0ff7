#include <gtest/gtest.h>

#include "tools/fake_agent.hpp"

namespace zentra::tools {
namespace {

base::Bytes with_start_code(std::initializer_list<std::uint8_t> nal, bool four_bytes) {
  base::Bytes out = four_bytes ? base::Bytes{0, 0, 0, 1} : base::Bytes{0, 0, 1};
  out.insert(out.end(), nal);
  return out;
}

TEST(FakeAgentClip, AccessUnitsFollowPictureBoundaries) {
  const std::initializer_list<std::uint8_t> sps = {0x67, 0x42, 0xc0, 0x1f};
  const std::initializer_list<std::uint8_t> pps = {0x68, 0xce};
  const std::initializer_list<std::uint8_t> idr = {0x65, 0x88, 0x01};
  const std::initializer_list<std::uint8_t> slice_first = {0x41, 0x9a, 0x02};
  const std::initializer_list<std::uint8_t> slice_more = {0x41, 0x1f, 0x03};  // first_mb != 0
  const std::initializer_list<std::uint8_t> sei = {0x06, 0x05, 0x04};

  base::Bytes stream;
  auto add = [&](std::initializer_list<std::uint8_t> nal, bool four_bytes) {
    auto bytes = with_start_code(nal, four_bytes);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  };
  add(sps, true);
  add(pps, false);
  add(idr, true);
  add(slice_first, false);  // a new picture
  add(slice_more, true);    // second slice of that picture
  add(sei, true);           // SEI opens the third picture
  add(slice_first, false);

  const auto units = split_access_units(stream);
  ASSERT_EQ(units.size(), 3u);
  auto joined = [](std::initializer_list<std::initializer_list<std::uint8_t>> nals) {
    base::Bytes out;
    for (auto nal : nals) {
      auto bytes = with_start_code(nal, true);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
  };
  EXPECT_EQ(units[0].data, joined({sps, pps, idr}));
  EXPECT_TRUE(units[0].keyframe);
  EXPECT_EQ(units[1].data, joined({slice_first, slice_more}));
  EXPECT_FALSE(units[1].keyframe);
  EXPECT_EQ(units[2].data, joined({sei, slice_first}));
  EXPECT_FALSE(units[2].keyframe);
}

TEST(FakeAgentClip, NothingButGarbageGivesNoUnits) {
  const base::Bytes garbage = {0x12, 0x34, 0x00, 0x00};
  EXPECT_TRUE(split_access_units(garbage).empty());
  EXPECT_TRUE(split_access_units({}).empty());
}

TEST(FakeAgentClip, RecordLinesAreJsonWithEscapedText) {
  EXPECT_EQ(record_line(proto::Envelope{proto::KeyEvent{
                .scancode = 30, .pressed = true, .lock_state = 1, .text = "a\"\\\n"}}),
            R"({"type":"key_event","scancode":30,"extended":false,"pressed":true,)"
            R"("lock_state":1,"text":"a\"\\\n"})");
  EXPECT_EQ(record_line(proto::Envelope{proto::PointerEvent{.x = 3, .wheel_y = -1}}),
            R"({"type":"pointer_event","display_id":0,"x":3,"y":0,"button":0,"pressed":false,)"
            R"("wheel_x":0,"wheel_y":-1})");
  EXPECT_EQ(record_line(proto::Envelope{proto::Ping{}}), R"({"type":"message","member":18})");
}

}  // namespace
}  // namespace zentra::tools
