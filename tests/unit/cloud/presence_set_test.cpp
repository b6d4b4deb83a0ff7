#include "cloud/presence_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentra::cloud {
namespace {

using Added = PresenceSet::Added;

TEST(PresenceSet, LimitsArePinned) {
  EXPECT_EQ(kPresenceMaxDevices, 4096u);
  EXPECT_EQ(kPresenceMaxIdBytes, 256u);
}

TEST(PresenceSet, CountsEachOnlineDeviceOnce) {
  PresenceSet set;
  EXPECT_EQ(set.add("a"), Added::Yes);
  EXPECT_EQ(set.add("a"), Added::AlreadyOnline);
  EXPECT_EQ(set.add(""), Added::Yes) << "the empty id counts like any other";
  set.remove("zz");
  EXPECT_EQ(set.size(), 2u);
  set.remove("a");
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.replace({"x", "y", "x"}));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.replace({}));
  EXPECT_EQ(set.size(), 0u);
}

TEST(PresenceSet, RefusesLongIdsAndIdsBeyondTheCap) {
  PresenceSet set;
  EXPECT_EQ(set.add(std::string(256, 'i')), Added::Yes);
  EXPECT_EQ(set.add(std::string(257, 'i')), Added::IdTooLong);
  set.remove(std::string(257, 'i'));
  EXPECT_EQ(set.size(), 1u);

  for (std::size_t i = 1; i < kPresenceMaxDevices; ++i)
    ASSERT_EQ(set.add("d" + std::to_string(i)), Added::Yes);
  EXPECT_EQ(set.size(), kPresenceMaxDevices);
  EXPECT_EQ(set.add("one more"), Added::Full);
  EXPECT_EQ(set.add("d1"), Added::AlreadyOnline) << "a known device is still recognised";
  set.remove("d1");
  EXPECT_EQ(set.add("one more"), Added::Yes) << "room again once a device went offline";
  EXPECT_EQ(set.size(), kPresenceMaxDevices);

  std::vector<std::string> snapshot;
  for (std::size_t i = 0; i < kPresenceMaxDevices + 10; ++i)
    snapshot.push_back("s" + std::to_string(i));
  snapshot.push_back(std::string(300, 'l'));
  EXPECT_FALSE(set.replace(snapshot));
  EXPECT_EQ(set.size(), kPresenceMaxDevices);
  EXPECT_TRUE(set.replace({"only", std::string(256, 'k')}));
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace zentra::cloud
