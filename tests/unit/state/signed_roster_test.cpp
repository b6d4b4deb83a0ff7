#include "state/signed_roster.hpp"

#include <gtest/gtest.h>

#include "state_fixtures.hpp"

namespace zentra::state {
namespace {

using testing::SodiumKey;
using Kind = RosterError::Kind;

constexpr std::string_view kUser = "user-7";
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kExp = kNow + 3600;

std::string roster_json(std::uint32_t v, std::string_view user, std::int64_t exp,
                        std::string_view devices = R"([{"id":"d1","name":"PC","kind":"host",)"
                                                   R"("publicKey":"AAAA"}])") {
  return R"({"v":)" + std::to_string(v) + R"(,"userSub":")" + std::string(user) + R"(","iat":)" +
         std::to_string(kNow) + R"(,"exp":)" + std::to_string(exp) + R"(,"devices":)" +
         std::string(devices) + "}";
}

SignedRoster signed_by(const SodiumKey& key, std::string_view roster_bytes,
                       std::string key_id = "k1") {
  return SignedRoster{base::encode_base64(base::as_bytes(roster_bytes)),
                      base::encode_base64(key.sign(roster_bytes)), std::move(key_id)};
}

std::string base64_of_size(std::size_t size) {
  return base::encode_base64(base::Bytes(size, 0x11));
}

// s + L (little-endian), the same signature with a non-reduced scalar half.
std::string with_unreduced_scalar(const base::Bytes& signature) {
  static constexpr std::uint8_t kGroupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                   0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  base::Bytes out = signature;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = out[32 + i] + kGroupOrder[i] + carry;
    out[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return base::encode_base64(out);
}

TEST(SignedRoster, VerificationChecksInOrder) {
  const SodiumKey key(1);
  const SodiumKey stranger(2);
  const std::string good_key = key.public_base64();
  const std::string good_roster = roster_json(1, kUser, kExp);
  const SignedRoster good = signed_by(key, good_roster);

  base::Bytes not_a_point(32, 0);
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  base::Bytes identity(32, 0);
  identity[0] = 1;  // a point of small order: decodes, so only the signature fails

  SignedRoster broken_newline = good;
  broken_newline.roster.insert(8, "\n");
  SignedRoster short_signature = good;
  short_signature.signature = base64_of_size(63);
  SignedRoster long_signature = good;
  long_signature.signature = base64_of_size(65);
  SignedRoster bad_signature_text = good;
  bad_signature_text.signature = "***";
  SignedRoster unreduced = good;
  unreduced.signature = with_unreduced_scalar(key.sign(good_roster));

  struct Case {
    const char* what;
    std::string key;
    SignedRoster roster;
    std::int64_t now;
    std::optional<Kind> error;
  };
  const Case cases[] = {
      {"accepted", good_key, good, kNow, std::nullopt},
      {"key without padding", good_key.substr(0, 43), good, kNow, Kind::InvalidRosterKey},
      {"key of 31 bytes", base64_of_size(31), good, kNow, Kind::InvalidRosterKey},
      {"key of 33 bytes", base64_of_size(33), good, kNow, Kind::InvalidRosterKey},
      {"key not a point", base::encode_base64(not_a_point), good, kNow, Kind::InvalidRosterKey},
      {"key checked before signature", base64_of_size(31), short_signature, kNow,
       Kind::InvalidRosterKey},
      {"roster with line break", good_key, broken_newline, kNow, Kind::InvalidRosterEncoding},
      {"signature not base64", good_key, bad_signature_text, kNow, Kind::InvalidRosterEncoding},
      {"signature of 63 bytes", good_key, short_signature, kNow, Kind::InvalidRosterEncoding},
      {"signature of 65 bytes", good_key, long_signature, kNow, Kind::InvalidRosterEncoding},
      {"other spacing", good_key,
       SignedRoster{good.roster, base::encode_base64(key.sign(roster_json(1, kUser, kExp) + " ")),
                    "k1"},
       kNow, Kind::BadRosterSignature},
      {"other signer", good_key, signed_by(stranger, good_roster), kNow, Kind::BadRosterSignature},
      {"small-order key", base::encode_base64(identity), good, kNow, Kind::BadRosterSignature},
      {"unreduced scalar", good_key, unreduced, kNow, Kind::BadRosterSignature},
      {"version before subject before expiry", good_key,
       signed_by(key, roster_json(2, "someone-else", kNow - 1)), kNow,
       Kind::UnsupportedRosterVersion},
      {"subject differs in case only", good_key, signed_by(key, roster_json(1, "USER-7", kNow - 1)),
       kNow, Kind::RosterSubjectMismatch},
      {"now equals exp", good_key, good, kExp, Kind::RosterExpired},
      {"one second before exp", good_key, good, kExp - 1, std::nullopt},
      {"negative exp", good_key, signed_by(key, roster_json(1, kUser, -5)), 0, Kind::RosterExpired},
      {"empty key id", good_key, signed_by(key, good_roster, ""), kNow, std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = verify_signed_roster(c.key, kUser, c.roster, c.now);
    if (!c.error) {
      EXPECT_TRUE(result) << c.what << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().kind(), *c.error) << c.what << ": " << result.error().message();
    }
  }
  auto v2 =
      verify_signed_roster(good_key, kUser, signed_by(key, roster_json(2, kUser, kExp)), kNow);
  EXPECT_EQ(v2.error(), RosterError::unsupported_version(2));
}

TEST(SignedRoster, SignedBytesThatAreNoRosterGiveTheReadersMessage) {
  const SodiumKey key(3);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"not json", "expected ident at line 1 column 2"},
      {R"({"v":1,"userSub":"u","iat":0,"exp":9})", "missing field `devices` at line 1 column 37"},
      {R"({"v":-1,"userSub":"u","iat":0,"exp":9,"devices":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"v":1,"userSub":"u","iat":1.5,"exp":9,"devices":[]})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 30"},
      {R"({"v":1,"userSub":"u","iat":0,"exp":9223372036854775808,"devices":[]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 54"},
      {R"({"v":1,"userSub":null,"iat":0,"exp":9,"devices":[]})",
       "invalid type: null, expected a string at line 1 column 21"},
  };
  for (auto [bytes, message] : cases) {
    auto result = verify_signed_roster(key.public_base64(), "u", signed_by(key, bytes), 0);
    ASSERT_FALSE(result) << bytes;
    EXPECT_EQ(result.error(), RosterError::json(std::string(message))) << result.error().message();
  }
}

TEST(SignedRoster, VerifiedRosterMapsToDeviceViewsInOrder) {
  const SodiumKey key(4);
  const std::string devices = R"([{"id":"me","name":"PC","kind":"host","publicKey":"K1"},)"
                              R"({"id":"v","name":"Phone","kind":"viewer","publicKey":"K2"},)"
                              R"({"id":"ME","name":"Other","kind":"host","publicKey":"K3"},)"
                              R"({"id":"me","name":"PC again","kind":"host","publicKey":"K4"}])";
  auto roster = verify_signed_roster(key.public_base64(), kUser,
                                     signed_by(key, roster_json(1, kUser, kExp, devices)), kNow);
  ASSERT_TRUE(roster) << roster.error().message();
  const std::vector<DeviceView> views = roster_to_device_views(*roster, "me");
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0], (DeviceView{.id = "me",
                                  .name = "PC",
                                  .kind = "host",
                                  .public_key = "K1",
                                  .online = false,
                                  .self = true}));
  EXPECT_FALSE(views[1].self);
  EXPECT_FALSE(views[2].self);  // ids compare byte for byte
  EXPECT_TRUE(views[3].self);   // no de-duplication
  EXPECT_EQ(views[3].public_key, "K4");

  auto empty = verify_signed_roster(key.public_base64(), kUser,
                                    signed_by(key, roster_json(1, kUser, kExp, "[]")), kNow);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(roster_to_device_views(*empty, "me").empty());
}

TEST(SignedRoster, FileFormKeepsExactlyThreeMembersInOrder) {
  auto read = read_signed_roster(
      R"( {"keyId":"k/1","extra":{"x":[1]},"roster":"cm9z\u0074","signature":"c2ln"} )");
  ASSERT_TRUE(read) << read.error().message();
  const std::string file = signed_roster_serialize(*read);
  EXPECT_EQ(file, R"({"roster":"cm9zt","signature":"c2ln","keyId":"k/1"})");
  EXPECT_EQ(read_signed_roster(file).value(), *read);

  const SignedRoster odd{"a\"b\\c", "\t\x01", "\xC3\xA9"};
  EXPECT_EQ(signed_roster_serialize(odd),
            "{\"roster\":\"a\\\"b\\\\c\",\"signature\":\"\\t\\u0001\",\"keyId\":\"\xC3\xA9\"}");
  EXPECT_EQ(read_signed_roster(signed_roster_serialize(odd)).value(), odd);

  EXPECT_EQ(read_signed_roster(R"({"roster":"r","signature":"s"})").error().message(),
            "missing field `keyId` at line 1 column 30");
  EXPECT_EQ(read_signed_roster(R"(["r","s"])").error().message(),
            "invalid length 2, expected struct SignedRoster with 3 elements at line 1 column 9");
  EXPECT_EQ(read_signed_roster(R"({"roster":null,"signature":"s","keyId":"k"})").error().message(),
            "invalid type: null, expected a string at line 1 column 14");
}

TEST(SignedRoster, RosterFileIsReplacedWholeAndReadBack) {
  testing::TempDir dir;
  const auto path = dir.path() / kRosterFile;
  EXPECT_FALSE(load_roster_file(path).has_value());
  const SignedRoster roster{"cm9zdA==", "c2ln", "k"};
  ASSERT_TRUE(save_roster_file(path, roster));
  EXPECT_EQ(load_roster_file(path), roster);
  EXPECT_EQ(testing::read_text(path), signed_roster_serialize(roster));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
  testing::write_text(path, R"({"roster":"r","signature":"s"})");
  EXPECT_FALSE(load_roster_file(path).has_value());
}

}  // namespace
}  // namespace zentra::state
