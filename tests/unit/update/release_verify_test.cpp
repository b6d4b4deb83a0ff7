#include "update/release_verify.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "update_fixture.hpp"

namespace zentra::update {
namespace {

using testing::plain_manifest;
using testing::signed_by;
using zentra::testing::SodiumKey;

const SodiumKey kReleaseKey(7);
const SodiumKey kOtherKey(8);

std::string malformed() {
  return UpdateError::malformed_signature().message();
}
std::string untrusted() {
  return UpdateError::untrusted_signature().message();
}

TEST(VerifyReleaseManifest, ChecksTheSignatureUnderTheTrustedKeys) {
  const TolvakManifest good = signed_by(kReleaseKey, plain_manifest());
  const std::string signature = good.signature;
  // A 32-byte encoding that is not a curve point (y = 2).
  base::Bytes not_a_point(32, 0);
  not_a_point[0] = 2;
  const std::vector<std::string> trusted = {kReleaseKey.public_base64()};
  struct Case {
    const char* what;
    std::function<void(TolvakManifest&)> change;
    std::vector<std::string> keys;
    std::string error;  // empty: verified
  };
  const Case cases[] = {
      {"as signed", [](TolvakManifest&) {}, trusted, ""},
      {"line feed and spaces around the signature",
       [&](TolvakManifest& m) { m.signature = " \n" + signature + "\r\n "; }, trusted, ""},
      {"Unicode spaces around the signature",
       [&](TolvakManifest& m) { m.signature = "\xc2\xa0" + signature + "\xe3\x80\x80"; }, trusted,
       ""},
      {"unpadded signature",
       [&](TolvakManifest& m) { m.signature = signature.substr(0, signature.size() - 2); }, trusted,
       malformed()},
      {"space inside the signature", [&](TolvakManifest& m) { m.signature.insert(10, " "); },
       trusted, malformed()},
      {"URL-safe alphabet",
       [&](TolvakManifest& m) {
         m.signature = base::encode_base64url(*base::decode_base64(signature)) + "==";
       },
       trusted, malformed()},
      {"63 bytes",
       [&](TolvakManifest& m) {
         m.signature =
             base::encode_base64(base::ByteView(*base::decode_base64(signature)).first(63));
       },
       trusted, malformed()},
      {"65 bytes",
       [&](TolvakManifest& m) {
         auto bytes = *base::decode_base64(signature);
         bytes.push_back(0);
         m.signature = base::encode_base64(bytes);
       },
       trusted, malformed()},
      {"empty signature", [](TolvakManifest& m) { m.signature.clear(); }, trusted, malformed()},
      {"signed by another key", [](TolvakManifest& m) { m = signed_by(kOtherKey, m); }, trusted,
       untrusted()},
      {"notes changed after signing", [](TolvakManifest& m) { m.notes += "!"; }, trusted,
       untrusted()},
      {"sha256 case changed after signing",
       [](TolvakManifest& m) { m.sha256 = std::string(64, 'A'); }, trusted, untrusted()},
      {"minVersionCode changed after signing", [](TolvakManifest& m) { m.min_version_code = 1; },
       trusted, untrusted()},
      {"no trusted key at all", [](TolvakManifest&) {}, {}, untrusted()},
      {"unusable entries are skipped, the good one still counts",
       [](TolvakManifest&) {},
       {"not base64!", base::encode_base64(base::Bytes(31, 1)), base::encode_base64(not_a_point),
        kOtherKey.public_base64(), " " + kReleaseKey.public_base64() + "\n"},
       ""},
      {"only unusable entries",
       [](TolvakManifest&) {},
       {"", base::encode_base64(not_a_point), kReleaseKey.public_base64().substr(0, 43)},
       untrusted()},
  };
  for (const Case& c : cases) {
    TolvakManifest m = good;
    c.change(m);
    auto verified = verify_release_manifest(m, c.keys);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.what << ": " << verified.error().message();
    } else {
      ASSERT_FALSE(verified) << c.what;
      EXPECT_EQ(verified.error().message(), c.error) << c.what;
    }
  }
}

TEST(ValidateReleaseManifest, ChecksTheFieldsAfterTheSignature) {
  const std::string invalid = "invalid Core release manifest";
  struct Case {
    const char* what;
    std::function<void(TolvakManifest&)> change;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"a good release", [](TolvakManifest&) {}, ""},
      {"largest size", [](TolvakManifest& m) { m.size = 67108864; }, ""},
      {"smallest size", [](TolvakManifest& m) { m.size = 1; }, ""},
      {"minVersionCode above the running build",
       [](TolvakManifest& m) { m.min_version_code = 1000; }, ""},
      {"older release", [](TolvakManifest& m) { m = testing::plain_manifest(3); }, ""},
      {"sha256 in upper case", [](TolvakManifest& m) { m.sha256 = std::string(64, 'F'); }, ""},
      {"other app", [](TolvakManifest& m) { m.app = "Orvix-remote"; }, invalid},
      {"other platform", [](TolvakManifest& m) { m.platform = "windows-x64"; }, invalid},
      {"other channel", [](TolvakManifest& m) { m.channel = "beta"; }, invalid},
      {"size 0", [](TolvakManifest& m) { m.size = 0; }, invalid},
      {"negative size", [](TolvakManifest& m) { m.size = -5; }, invalid},
      {"size one above the limit", [](TolvakManifest& m) { m.size = 67108865; }, invalid},
      {"versionName of another code",
       [](TolvakManifest& m) {
         m.version_code = 21;
         m.version_name = "0.1.20";
         m.file = "orvix-remote-0.1.20-windows-x64-host.zip";
       },
       invalid},
      {"versionName with a leading zero",
       [](TolvakManifest& m) {
         m.version_name = "0.1.020";
         m.file = "orvix-remote-0.1.020-windows-x64-host.zip";
       },
       invalid},
      {"other file name",
       [](TolvakManifest& m) { m.file = "orvix-remote-0.1.20-windows-x64-host.ZIP"; }, invalid},
      {"file of another version",
       [](TolvakManifest& m) { m.file = "orvix-remote-0.1.21-windows-x64-host.zip"; }, invalid},
  };
  for (const Case& c : cases) {
    TolvakManifest m = plain_manifest();
    c.change(m);
    auto valid =
        validate_release_manifest(signed_by(kReleaseKey, m), {{kReleaseKey.public_base64()}});
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << c.what << ": " << valid.error().message();
    } else {
      ASSERT_FALSE(valid) << c.what;
      EXPECT_EQ(valid.error().message(), c.error) << c.what;
    }
  }
}

TEST(ValidateReleaseManifest, ReportsTheSignatureBeforeAnyField) {
  TolvakManifest m = plain_manifest();
  m.app = "other";
  m.size = 0;
  const std::vector<std::string> trusted = {kReleaseKey.public_base64()};

  TolvakManifest unsigned_manifest = m;
  unsigned_manifest.signature = "AAAA";
  EXPECT_EQ(validate_release_manifest(unsigned_manifest, trusted).error().message(), malformed());
  EXPECT_EQ(validate_release_manifest(signed_by(kOtherKey, m), trusted).error().message(),
            untrusted());
  EXPECT_EQ(validate_release_manifest(signed_by(kReleaseKey, m), trusted).error().message(),
            "invalid Core release manifest");
}

}  // namespace
}  // namespace zentra::update
