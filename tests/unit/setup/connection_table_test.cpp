// The setup server's connection table: which place a newcomer takes when
// every place is held, and when it is refused.
#include "setup/connection_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentra::setup {
namespace {

TEST(ConnectionTable, ANewcomerTakesTheOldestWaitingPlaceAndNeverAKeptOne) {
  auto table = ConnectionTable::create(3);
  std::vector<std::string> evicted;
  std::vector<bool> took;  // per admission: a waiting place was taken for it
  const auto admit = [&](std::string name) {
    auto admission = table->admit([&evicted, name] { evicted.push_back(name); });
    took.push_back(admission.took_a_place);
    return std::move(admission.place);
  };
  auto a = admit("a");
  auto b = admit("b");
  auto c = admit("c");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(table->size(), 3u);
  EXPECT_TRUE(a->keep());  // a's request arrived: it is being answered

  // Full: b is the oldest still waiting, then c, then the newcomer d.
  auto d = admit("d");
  ASSERT_TRUE(d);
  EXPECT_EQ(evicted, std::vector<std::string>{"b"});
  EXPECT_FALSE(b->keep());  // too late: its connection closes unanswered
  auto e = admit("e");
  ASSERT_TRUE(e);
  EXPECT_EQ(evicted, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(d->keep());
  EXPECT_TRUE(e->keep());
  EXPECT_EQ(table->size(), 3u);

  // Every place kept: the newcomer is refused and nobody is evicted.
  EXPECT_FALSE(admit("f"));
  EXPECT_EQ(evicted.size(), 2u);

  // An evicted place given back frees nothing; a kept one frees its place.
  b.reset();
  c.reset();
  EXPECT_FALSE(admit("g"));
  a.reset();
  EXPECT_EQ(table->size(), 2u);
  auto h = admit("h");
  ASSERT_TRUE(h);
  EXPECT_EQ(evicted.size(), 2u);
  EXPECT_EQ(table->size(), 3u);
  EXPECT_EQ(took, (std::vector<bool>{false, false, false, true, true, false, false, false}));
}

}  // namespace
}  // namespace zentra::setup
