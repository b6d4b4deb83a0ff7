#include "viewer/quic/viewer_directory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "unit/viewer/host_state_fixture.hpp"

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

// Once the cycle has stopped, a device list that comes back late changes
// neither the tables nor the pairings, and saves nothing.
TEST(ViewerDirectory, ARetiredDirectoryIgnoresLaterUpdates) {
  HostStateFixture store;
  store.pair({"a", "b"});
  ViewerDirectory directory = new_viewer_directory();
  const std::string a = text_of(key_of(1));
  const std::string b = text_of(key_of(2));
  update_viewer_directory(directory, std::vector<DeviceListing>{{"a", a}, {"b", b}},
                          store.shared());

  retire_viewer_directory(directory);
  const std::string c = text_of(key_of(3));
  const std::vector<DeviceListing> cases[] = {{}, {{"c", c}}, {{"a", a}}};
  for (const auto& devices : cases) {
    update_viewer_directory(directory, devices, store.shared());
    EXPECT_EQ(directory_lookup(directory, key_of(1)), "a") << devices.size();
    EXPECT_EQ(directory_lookup(directory, key_of(2)), "b") << devices.size();
    EXPECT_FALSE(admitted(directory, key_of(3))) << devices.size();
    EXPECT_EQ(paired_devices(store.pairings()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store.saves(), 0);
  }
}

// The keys and their ids change in one exchange: a reader never finds a key
// admitted whose device id is not known. Each update admits one more key, so
// an admitted key stays admitted while the reader looks its id up.
TEST(ViewerDirectory, AReaderNeverSeesAnAdmittedKeyWithoutItsId) {
  constexpr int kUpdates = 200;
  HostStateFixture store;
  ViewerDirectory directory = new_viewer_directory();
  std::atomic<bool> done{false};
  std::atomic<int> orphans{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (int i = 1; i <= kUpdates; ++i) {
        const ViewerKey key = key_of(static_cast<std::uint8_t>(i));
        if (admitted(directory, key) && !directory_lookup(directory, key)) ++orphans;
      }
    }
  });
  std::vector<std::string> texts;
  std::vector<DeviceListing> devices;
  texts.reserve(kUpdates);
  for (int i = 1; i <= kUpdates; ++i)
    texts.push_back(text_of(key_of(static_cast<std::uint8_t>(i))));
  for (int i = 0; i < kUpdates; ++i) {
    devices.push_back({"device", texts[static_cast<std::size_t>(i)]});
    update_viewer_directory(directory, devices, store.shared());
  }
  done = true;
  reader.join();
  EXPECT_EQ(orphans.load(), 0);
  EXPECT_EQ(directory.allow_list->snapshot().size(), static_cast<std::size_t>(kUpdates));
}

}  // namespace
}  // namespace zentra::viewer
