/*
 * Exercises the stored pairing list and the text cleaners: lookups by exact id and device,
 * touching, adding with least-recently-used eviction, pruning and removal, then the label,
 * display-name and truncation rules. The helpers build pairings whose id bytes and first key byte
 * all equal a small tag, so a returned key or a surviving device name shows which entry an
 * operation acted on. Each test builds its own list and checks the order of the items, because
 * every operation is expected to keep the remaining pairings in their original sequence.
 */
#include "session/pairing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zentra::session {
namespace {

PairingId id_of(std::uint8_t tag) {
  PairingId id{};
  id.fill(tag);
  return id;
}

Pairing stored(std::uint8_t tag, std::string device, std::uint64_t last_used) {
  Pairing p;
  p.id = id_of(tag);
  // Only the first key byte is set, so key->view()[0] tells which stored pairing a lookup
  // returned.
  p.key.span()[0] = tag;
  p.viewer_device_id = std::move(device);
  p.label = "label";
  p.created = last_used;
  p.last_used = last_used;
  return p;
}

std::vector<std::string> devices_of(const Pairings& pairings) {
  std::vector<std::string> out;
  for (const Pairing& p : pairings.items)
    out.push_back(p.viewer_device_id);
  return out;
}

// `count` pairings of devices "d0", "d1", ... with last_used 100 + index.
Pairings full_list(std::size_t count) {
  Pairings list;
  for (std::size_t i = 0; i < count; ++i) {
    list.items.push_back(stored(static_cast<std::uint8_t>(i), "d" + std::to_string(i), 100 + i));
  }
  return list;
}

TEST(Pairings, FindMatchesExactIdAndDevice) {
  Pairings list;
  list.items.push_back(stored(1, "viewer-a", 10));
  list.items.push_back(stored(2, "viewer-b", 10));
  const PairingId id = id_of(2);
  // The short id drops the last byte and the long id appends one, so both share a prefix with the
  // real id and a match must compare the full length.
  const base::Bytes short_id(id.begin(), id.end() - 1);
  base::Bytes long_id(id.begin(), id.end());
  long_id.push_back(2);

  auto key = find_pairing(list, id, "viewer-b");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->view()[0], 2);
  // The right id with another device must fail, so the device is part of the match.
  EXPECT_FALSE(find_pairing(list, id, "viewer-a").has_value());
  EXPECT_FALSE(find_pairing(list, short_id, "viewer-b").has_value());
  EXPECT_FALSE(find_pairing(list, long_id, "viewer-b").has_value());
  EXPECT_FALSE(find_pairing(Pairings{}, id, "viewer-b").has_value());
}

TEST(Pairings, DuplicateIdsActOnFirstButRemoveBoth) {
  Pairings list;
  list.items.push_back(stored(7, "dev", 1));
  list.items.push_back(stored(7, "dev", 2));
  // The duplicate gets a different first key byte (99), so the lookup below can show that it
  // returned the first entry rather than the second.
  list.items.back().key.span()[0] = 99;
  list.items.push_back(stored(8, "other", 3));

  auto key = find_pairing(list, id_of(7), "dev");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->view()[0], 7);

  // Touch updates only the first matching entry; the second keeps last_used 2.
  touch_pairing(list, id_of(7), 500);
  EXPECT_EQ(list.items[0].last_used, 500u);
  EXPECT_EQ(list.items[1].last_used, 2u);

  // Unlike find and touch, remove drops every entry carrying the id.
  remove_pairing(list, id_of(7));
  EXPECT_EQ(devices_of(list), std::vector<std::string>{"other"});
}

TEST(Pairings, TouchIgnoresDeviceAndBadIds) {
  Pairings list;
  list.items.push_back(stored(1, "dev", 5));
  // A 15-byte id cannot match any pairing, so last_used stays 5.
  touch_pairing(list, base::Bytes(15, 1), 50);
  EXPECT_EQ(list.items[0].last_used, 5u);
  touch_pairing(list, id_of(1), 60);
  EXPECT_EQ(list.items[0].last_used, 60u);
  // Touch changes only last_used; created keeps the 5 that stored() gave it.
  EXPECT_EQ(list.items[0].created, 5u);
}

TEST(Pairings, AddReplacesTheDevicesPairingsAtTheEnd) {
  Pairings list;
  list.items.push_back(stored(1, "dev", 1));
  list.items.push_back(stored(2, "other", 2));
  list.items.push_back(stored(3, "dev", 3));

  // Both "dev" entries are dropped and the new one is appended, so "other" moves to the front; the
  // label loses the zero-width space and the trailing newline.
  const Pairing added = add_pairing(list, "dev", "My\u200b laptop\n", 1000);
  EXPECT_EQ(devices_of(list), (std::vector<std::string>{"other", "dev"}));
  const Pairing& last = list.items.back();
  EXPECT_EQ(last, added);
  EXPECT_EQ(added.label, "My laptop");
  EXPECT_EQ(added.created, 1000u);
  EXPECT_EQ(added.last_used, 1000u);
  // The fresh id must differ from the replaced pairing's id, and the key must differ from a
  // default-constructed one.
  EXPECT_NE(added.id, id_of(1));
  EXPECT_FALSE(added.key == PairingKey{});
  auto key = find_pairing(list, added.id, "dev");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(*key == added.key);
}

// full_list(32) gives last_used 100 + index, so with no overrides d0 (100) is the least recently
// used. An override lowers one entry, e.g. {9, 1} makes d9 the one evicted. Adding d31 replaces
// its own pairing, so nothing else goes. A stored list of 40 loses only one entry and keeps size
// 40. A list of 31 has room and grows to 32.
TEST(Pairings, EvictionOfTheLeastRecentlyUsed) {
  struct Case {
    const char* name;
    std::size_t initial;
    std::vector<std::pair<std::size_t, std::uint64_t>> last_used_overrides;
    const char* adding_device;
    std::size_t want_size;
    std::optional<std::string> want_gone;
  };
  const Case cases[] = {
      {"full list, new device", 32, {}, "new", 32, "d0"},
      {"tie goes to list order", 32, {{0, 5}, {4, 5}}, "new", 32, "d0"},
      {"smallest in the middle", 32, {{9, 1}}, "new", 32, "d9"},
      {"own pairing frees the slot", 32, {}, "d31", 32, std::nullopt},
      {"stored list above the limit", 40, {}, "new", 40, "d0"},
      {"room left", 31, {}, "new", 32, std::nullopt},
  };
  for (const Case& c : cases) {
    Pairings list = full_list(c.initial);
    for (auto [index, value] : c.last_used_overrides)
      list.items[index].last_used = value;
    add_pairing(list, c.adding_device, "", 9999);

    EXPECT_EQ(list.items.size(), c.want_size) << c.name;
    EXPECT_EQ(list.items.back().viewer_device_id, c.adding_device) << c.name;
    const auto devices = devices_of(list);
    if (c.want_gone) {
      EXPECT_EQ(std::ranges::count(devices, *c.want_gone), 0) << c.name;
    }
    // Every device other than the evicted one survives, in order.
    std::vector<std::string> expected = devices_of(full_list(c.initial));
    std::erase(expected, std::string(c.adding_device));
    if (c.want_gone) std::erase(expected, *c.want_gone);
    expected.emplace_back(c.adding_device);
    EXPECT_EQ(devices, expected) << c.name;
  }
}

TEST(Pairings, PruneKeepsOnlyNamedDevices) {
  Pairings list = full_list(4);
  const std::vector<std::string> all = {"d3", "d2", "d1", "d0"};
  // Naming every device keeps all four, whatever order the names come in.
  prune_pairings(list, all);
  EXPECT_EQ(list.items.size(), 4u);

  const std::vector<std::string> some = {"d2", "d0", "unknown"};
  // Survivors stay in list order (d0 before d2), not in the order of the names, and an unknown
  // name adds nothing.
  prune_pairings(list, some);
  EXPECT_EQ(devices_of(list), (std::vector<std::string>{"d0", "d2"}));

  // An empty name list removes every pairing.
  prune_pairings(list, {});
  EXPECT_TRUE(list.items.empty());
}

TEST(Pairings, RemoveDevicePairingsKeepsOrder) {
  Pairings list;
  list.items.push_back(stored(1, "a", 1));
  list.items.push_back(stored(2, "b", 1));
  list.items.push_back(stored(3, "a", 1));
  list.items.push_back(stored(4, "c", 1));
  remove_device_pairings(list, "a");
  EXPECT_EQ(devices_of(list), (std::vector<std::string>{"b", "c"}));
  // A 17-byte id matches nothing, so removal leaves both entries.
  remove_pairing(list, base::Bytes(17, 2));
  EXPECT_EQ(list.items.size(), 2u);
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += piece;
  return out;
}

// sanitize_label drops controls and the characters in `invisible`, and it applies the limit only
// to the characters it keeps. sanitize_display_name keeps the zero-width space but drops tab and
// U+0085. truncate_chars drops nothing and counts characters, not bytes.
TEST(TextCleaners, DropRulesAndLimits) {
  using Cleaner = std::string (*)(std::string_view, std::size_t);
  struct Case {
    const char* name;
    Cleaner clean;
    std::string input;
    std::size_t limit;
    std::string want;
  };
  const std::string letters100 = repeat("abcdefghij", 10);
  const std::string zwj_mix = repeat("abcdef\u200d", 10);  // 70 chars, 10 joiners
  const std::string invisible = "\t\x01\x7f\u0085\u200b\u200e\u202a\u202e\u2060\u2069\ufeff";
  const std::string wide64 = repeat("\u00e9", 64);
  // For zwj_mix, 70 characters minus the 10 joiners leaves 60, under 64, so all ten "abcdef"
  // pieces survive. wide64 is 64 two-byte characters (128 bytes), so cutting at 64 removes only
  // "tail". Each invalid byte becomes one U+FFFD: "\xff" and the dangling "\xc3" give two, and so
  // do the two bytes of the overlong encoding.
  const Case cases[] = {
      {"label cut to limit", sanitize_label, letters100, 64, letters100.substr(0, 64)},
      {"label limit counts kept only", sanitize_label, zwj_mix, 64, repeat("abcdef", 10)},
      {"label of invisibles only", sanitize_label, invisible, 64, ""},
      {"label keeps ordinary text", sanitize_label, "K\u00fcche PC", 64, "K\u00fcche PC"},
      {"label keeps U+2070 and U+200A", sanitize_label, "\u200a\u2070", 64, "\u200a\u2070"},
      {"name keeps zero-width space", sanitize_display_name, "a\u200bb", 64, "a\u200bb"},
      {"name drops tab and U+0085", sanitize_display_name, "a\tb\u0085c", 64, "abc"},
      {"name cut to limit", sanitize_display_name, letters100, 3, "abc"},
      {"truncate multibyte", truncate_chars, wide64 + "tail", 64, wide64},
      {"truncate keeps controls", truncate_chars, "\t\n\u200b", 64, "\t\n\u200b"},
      {"truncate four-byte chars", truncate_chars, "\U0001F600\U0001F601x", 2,
       "\U0001F600\U0001F601"},
      {"bad utf-8 becomes replacement", truncate_chars, "a\xff\xc3", 64, "a\ufffd\ufffd"},
      {"overlong encoding refused", sanitize_display_name, "\xc0\x80", 64, "\ufffd\ufffd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.clean(c.input, c.limit), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zentra::session
