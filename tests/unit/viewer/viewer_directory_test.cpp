#include "viewer/viewer_directory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "host_state_fixture.hpp"

namespace zentra::viewer {
namespace {

using testing::HostStateFixture;

ViewerKey key_of(std::uint8_t fill) {
  ViewerKey key;
  key.fill(fill);
  return key;
}

std::string text_of(const ViewerKey& key) {
  return base::encode_base64(key);
}

bool admitted(const ViewerDirectory& directory, const ViewerKey& key) {
  return directory.allow_list->contains(key);
}

std::vector<std::string> paired_devices(const session::Pairings& pairings) {
  std::vector<std::string> out;
  for (const auto& p : pairings.items)
    out.push_back(p.viewer_device_id);
  return out;
}

TEST(ViewerDirectory, EmptyUntilTheFirstUpdate) {
  ViewerDirectory directory = new_viewer_directory();
  EXPECT_EQ(directory_lookup(directory, key_of(1)), std::nullopt);
  EXPECT_FALSE(admitted(directory, key_of(1)));
}

struct KeyCase {
  const char* name;
  std::string public_key;
  bool self;
  bool admitted;
};

class ViewerDirectoryKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ViewerDirectoryKeys, OnlyCanonical32ByteKeysOfOtherDevicesAreAdmitted) {
  const KeyCase& c = GetParam();
  const ViewerKey valid = key_of(0);
  const std::string good_text = text_of(key_of(7));
  // A good record beside the one under test: a bad record leaves it alone.
  std::vector<DeviceListing> devices{{"bad", c.public_key, c.self}, {"good", good_text, false}};
  HostStateFixture store;
  ViewerDirectory directory = new_viewer_directory();
  update_viewer_directory(directory, devices, store.shared());

  EXPECT_EQ(admitted(directory, valid), c.admitted);
  EXPECT_EQ(directory_lookup(directory, valid),
            c.admitted ? std::optional<std::string>("bad") : std::nullopt);
  EXPECT_EQ(directory.allow_list->snapshot().size(), c.admitted ? 2u : 1u);
  EXPECT_EQ(directory_lookup(directory, key_of(7)), "good");
}

std::string without_padding() {
  std::string t = text_of(key_of(0));
  t.pop_back();
  return t;
}
std::string with_extra_padding() {
  return text_of(key_of(0)) + "=";
}
std::string of_size(std::size_t n) {
  return base::encode_base64(base::Bytes(n, 0));
}
// The last character of a 32-byte key carries two unused bits; set one.
std::string non_zero_unused_bits() {
  std::string t = text_of(key_of(0));
  t[t.size() - 2] = 'B';
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Records, ViewerDirectoryKeys,
    ::testing::Values(KeyCase{"Valid", text_of(key_of(0)), false, true},
                      KeyCase{"OwnDevice", text_of(key_of(0)), true, false},
                      KeyCase{"NoPadding", without_padding(), false, false},
                      KeyCase{"ExtraPadding", with_extra_padding(), false, false},
                      KeyCase{"ThirtyOneBytes", of_size(31), false, false},
                      KeyCase{"ThirtyThreeBytes", of_size(33), false, false},
                      KeyCase{"NonZeroUnusedBits", non_zero_unused_bits(), false, false},
                      KeyCase{"UrlSafeAlphabet", std::string(43, '_') + "=", false, false},
                      KeyCase{"Empty", "", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ViewerDirectory, LaterRecordWinsAKeyAndOneIdMayHaveSeveralKeys) {
  const std::string a = text_of(key_of(1));
  const std::string b = text_of(key_of(2));
  std::vector<DeviceListing> devices{{"first", a}, {"second", a}, {"multi", b}};
  const std::string c = text_of(key_of(3));
  devices.push_back({"multi", c});
  HostStateFixture store;
  ViewerDirectory directory = new_viewer_directory();
  update_viewer_directory(directory, devices, store.shared());
  EXPECT_EQ(directory_lookup(directory, key_of(1)), "second");
  EXPECT_EQ(directory_lookup(directory, key_of(2)), "multi");
  EXPECT_EQ(directory_lookup(directory, key_of(3)), "multi");
  EXPECT_EQ(directory.allow_list->snapshot().size(), 3u);
}

TEST(ViewerDirectory, AnUpdateReplacesBothTablesAsAWhole) {
  const std::string a = text_of(key_of(1));
  const std::string b = text_of(key_of(2));
  HostStateFixture store;
  ViewerDirectory directory = new_viewer_directory();
  ViewerDirectory shared_copy = directory;
  update_viewer_directory(directory, std::vector<DeviceListing>{{"a", a}}, store.shared());
  update_viewer_directory(directory, std::vector<DeviceListing>{{"b", b}}, store.shared());
  EXPECT_FALSE(admitted(shared_copy, key_of(1)));
  EXPECT_EQ(directory_lookup(shared_copy, key_of(1)), std::nullopt);
  EXPECT_EQ(directory_lookup(shared_copy, key_of(2)), "b");
}

TEST(ViewerDirectory, PairingsOfListedIdsStayEvenWithoutAUsableKey) {
  HostStateFixture store;
  store.pair({"host-itself", "broken-key", "gone-1", "kept", "gone-2"});
  const std::string kept_key = text_of(key_of(4));
  const std::string host_key = text_of(key_of(5));
  std::vector<DeviceListing> devices{
      {"host-itself", host_key, true}, {"broken-key", "not base64"}, {"kept", kept_key}};
  ViewerDirectory directory = new_viewer_directory();

  update_viewer_directory(directory, devices, store.shared());
  EXPECT_EQ(paired_devices(store.pairings()),
            (std::vector<std::string>{"host-itself", "broken-key", "kept"}));
  EXPECT_EQ(store.saves(), 1);
  EXPECT_EQ(paired_devices(store.saved_pairings()), paired_devices(store.pairings()));

  // The same list again removes nothing, so nothing is saved.
  update_viewer_directory(directory, devices, store.shared());
  EXPECT_EQ(store.saves(), 1);
}

TEST(ViewerDirectory, EmptyListShutsEveryoneOutAndForgetsEveryPairing) {
  HostStateFixture store;
  store.pair({"a", "b"});
  ViewerDirectory directory = new_viewer_directory();
  const std::string a = text_of(key_of(1));
  update_viewer_directory(directory, std::vector<DeviceListing>{{"a", a}, {"b", "x"}},
                          store.shared());
  EXPECT_EQ(store.saves(), 0);

  update_viewer_directory(directory, std::span<const DeviceListing>(), store.shared());
  EXPECT_FALSE(admitted(directory, key_of(1)));
  EXPECT_EQ(directory_lookup(directory, key_of(1)), std::nullopt);
  EXPECT_TRUE(store.pairings().items.empty());
  EXPECT_EQ(store.saves(), 1);
}

TEST(ViewerDirectory, FailedSaveKeepsThePruneInMemoryForTheNextSave) {
  HostStateFixture store;
  store.pair({"a", "gone"});
  store.fail_saves();
  ViewerDirectory directory = new_viewer_directory();
  std::vector<DeviceListing> devices{{"a", "x"}};
  update_viewer_directory(directory, devices, store.shared());
  EXPECT_EQ(paired_devices(store.pairings()), std::vector<std::string>{"a"});
  EXPECT_EQ(store.saves(), 0);
}

}  // namespace
}  // namespace zentra::viewer
