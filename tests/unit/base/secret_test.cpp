#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace zentra::base {
namespace {

static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(!std::is_copy_assignable_v<SecretBytes>);
static_assert(!std::is_copy_constructible_v<SecretArray<32>>);
static_assert(!std::is_copy_constructible_v<SecretString>);

TEST(SecretBytes, GrowthKeepsContentAndMoveEmptiesSource) {
  SecretBytes a;
  for (int i = 0; i < 100; ++i)
    a.push_back(static_cast<std::uint8_t>(i));
  ASSERT_EQ(a.size(), 100u);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(a[99], 99);

  SecretBytes b = std::move(a);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): the contract under test
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(b.clone(), b);
}

TEST(SecretBytes, ShrinkWipesTheDroppedTail) {
  SecretBytes s(ByteView(reinterpret_cast<const std::uint8_t*>("secret-material"), 15));
  const std::uint8_t* storage = s.data();
  s.resize(6);
  // The storage is kept; bytes past the new size must be zero, and growing
  // again must not resurrect them.
  for (std::size_t i = 6; i < 15; ++i)
    EXPECT_EQ(storage[i], 0) << i;
  s.resize(15);
  for (std::size_t i = 6; i < 15; ++i)
    EXPECT_EQ(s[i], 0) << i;
  EXPECT_EQ(s.chars().substr(0, 6), "secret");
}

TEST(SecretArray, MoveWipesTheSource) {
  std::array<std::uint8_t, 4> raw{1, 2, 3, 4};
  SecretArray<4> a{std::span<const std::uint8_t, 4>(raw)};
  SecretArray<4> b = std::move(a);
  EXPECT_EQ(b.view()[3], 4);
  for (auto byte : a.view())
    EXPECT_EQ(byte, 0);  // NOLINT(bugprone-use-after-move)
}

TEST(ConstantTimeTest, EqualOnlyForSameLengthAndBytes) {
  EXPECT_TRUE(equal_in_constant_time({}, {}));
  EXPECT_TRUE(equal_in_constant_time(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(equal_in_constant_time(as_bytes("abc"), as_bytes("abd")));
  EXPECT_FALSE(equal_in_constant_time(as_bytes("abc"), as_bytes("ab")));
  EXPECT_FALSE(equal_in_constant_time({}, as_bytes("a")));
}

}  // namespace
}  // namespace zentra::base
