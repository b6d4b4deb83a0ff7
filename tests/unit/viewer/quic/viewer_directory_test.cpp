#include "viewer/quic/viewer_directory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

// The listing of generation `g` in the readers' test below: key k (key_of(k))
// is listed unless (k + g) % 3 == 0, the first few always; its id names both
// the key and the generation, so every update removes keys, adds keys back
// and changes every id.
constexpr int kListingKeys = 48;
constexpr int kAlwaysListed = 8;

bool listed_in(int key, long generation) {
  return key < kAlwaysListed || (key + generation) % 3 != 0;
}

std::string id_in(int key, long generation) {
  return "d" + std::to_string(key) + "-g" + std::to_string(generation);
}

// The generation `id` names, when it is an id of `key` at all.
std::optional<long> generation_of(std::string_view id, int key) {
  const std::string prefix = "d" + std::to_string(key) + "-g";
  if (!id.starts_with(prefix)) return std::nullopt;
  id.remove_prefix(prefix.size());
  long generation = 0;
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), generation);
  if (error != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return generation;
}

// The keys and their ids change in one exchange, so readers that look keys up
// while updates remove keys and change ids only ever see whole listings: a
// key never without its id (missing, or admitted with an id not its own in
// a listing that has it), never the id of a listing older than one the
// reader has already seen. The readers go through the keys in the tables'
// order, so an update made key by key shows as an older id after a newer one.
TEST(ViewerDirectory, AReaderNeverSeesAnAdmittedKeyWithoutItsId) {
  constexpr long kMinGenerations = 200;
  constexpr int kMinSweeps = 100;
  constexpr int kReaders = 2;
  HostStateFixture store;
  ViewerDirectory directory = new_viewer_directory();
  std::vector<std::string> texts;
  for (int k = 0; k < kListingKeys; ++k)
    texts.push_back(text_of(key_of(static_cast<std::uint8_t>(k))));
  const auto listing = [&](long generation) {
    std::vector<std::string> ids;
    for (int k = 0; k < kListingKeys; ++k) {
      if (listed_in(k, generation)) ids.push_back(id_in(k, generation));
    }
    std::vector<DeviceListing> devices;
    std::size_t next = 0;
    for (int k = 0; k < kListingKeys; ++k) {
      if (listed_in(k, generation))
        devices.push_back({ids[next++], texts[static_cast<std::size_t>(k)]});
    }
    return std::pair{std::move(ids), std::move(devices)};
  };

  std::atomic<bool> done{false};
  std::atomic<int> sweeps{0};
  std::atomic<int> missing{0};
  std::atomic<int> foreign{0};
  std::atomic<int> stale{0};
  const auto read = [&] {
    // The newest listing this reader has seen; 0 before the first update.
    long newest = 0;
    while (!done.load()) {
      for (int k = 0; k < kListingKeys; ++k) {
        const ViewerKey key = key_of(static_cast<std::uint8_t>(k));
        const bool in = admitted(directory, key);
        const std::optional<std::string> id = directory_lookup(directory, key);
        if (k < kAlwaysListed && newest > 0 && (!in || !id)) ++missing;
        if (!id) continue;
        const std::optional<long> generation = generation_of(*id, k);
        if (!generation || !listed_in(k, *generation)) {
          ++foreign;
        } else if (*generation < newest) {
          ++stale;
        } else {
          newest = *generation;
        }
      }
      ++sweeps;
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back(read);

  long generation = 0;
  while (generation < kMinGenerations || sweeps.load() < kMinSweeps) {
    ++generation;
    const auto [ids, devices] = listing(generation);
    update_viewer_directory(directory, devices, store.shared());
  }
  done = true;
  for (auto& reader : readers)
    reader.join();
  EXPECT_EQ(missing.load(), 0) << "an always-listed key was not found";
  EXPECT_EQ(foreign.load(), 0) << "a key was found with an id that is not its own";
  EXPECT_EQ(stale.load(), 0) << "an id of an older listing after a newer one";
  for (int k = 0; k < kListingKeys; ++k) {
    const std::optional<std::string> expected =
        listed_in(k, generation) ? std::optional(id_in(k, generation)) : std::nullopt;
    EXPECT_EQ(directory_lookup(directory, key_of(static_cast<std::uint8_t>(k))), expected) << k;
  }
}

}  // namespace
}  // namespace zentra::viewer
