#include <gtest/gtest.h>

#include <memory>

#include "proto/messages.hpp"

namespace zentra::proto {
namespace {

TEST(Clone, DisplayListCopyOutlivesTheSource) {
  auto source = std::make_unique<Msg>(DisplayList{
      .displays = {Display{.id = 1, .name = "left", .x = -1920, .width = 1920, .height = 1080},
                   Display{.id = 2, .name = "right", .width = 2560, .primary = true}},
      .active_id = 2});
  const Msg expected = clone_msg(*source);
  Msg copy = clone_msg(*source);
  std::get<DisplayList>(*source).displays[0].name = "changed";
  source.reset();
  EXPECT_EQ(copy, expected);
  ASSERT_EQ(std::get<DisplayList>(copy).displays.size(), 2u);
  EXPECT_EQ(std::get<DisplayList>(copy).displays[0].name, "left");
}

TEST(Clone, PairingGrantKeyIsCopiedNotShared) {
  const base::Bytes key(32, 0x42);
  AuthMessage grant{PairingGrant{base::Bytes(16, 0x01), base::SecretBytes(key)}};
  Msg source = std::move(grant);
  Msg copy = clone_msg(source);
  EXPECT_EQ(copy, source);
  const auto* copied = std::get<AuthMessage>(copy).pairing_grant();
  const auto* original = std::get<AuthMessage>(source).pairing_grant();
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied->pairing_key.data(), original->pairing_key.data());
}

TEST(Clone, DisplaysAndAbsentMember) {
  const std::vector<Display> displays{Display{.id = 7, .name = "only", .dpi = 144}};
  EXPECT_EQ(clone_displays(displays), displays);
  EXPECT_EQ(clone_msg(Msg{}), Msg{});
}

}  // namespace
}  // namespace zentra::proto
