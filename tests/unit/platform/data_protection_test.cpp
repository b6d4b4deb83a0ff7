#include "platform/data_protection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/random.hpp"
#include "platform/file_io.hpp"

namespace zentra::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntropy = "entropy-of-20-bytes!";

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zentra-protection-" + std::to_string(base::random_u64()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  DataProtection protection(const char* name = kDataProtectionKeyFile) const {
    return DataProtection(dir_ / name);
  }

  fs::path dir_;
};

TEST_F(DataProtectionTest, RoundTripCreatesAPrivateKeyOnFirstProtect) {
  const DataProtection p = protection();
  EXPECT_FALSE(fs::exists(p.key_file()));
  auto blob = p.protect(base::as_bytes("secret text"), base::as_bytes(kEntropy));
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(fs::file_size(p.key_file()), 32u);
  // The install layout names the key file.
  EXPECT_EQ(std::string(kDataProtectionKeyFile), "data-protection.key");
  EXPECT_EQ(fs::status(p.key_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(base::as_chars(*blob).find("secret"), std::string_view::npos);

  auto plain = p.unprotect(*blob, base::as_bytes(kEntropy));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->chars(), "secret text");

  // A fresh nonce per blob, the same key for the installation.
  auto again = p.protect(base::as_bytes("secret text"), base::as_bytes(kEntropy));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  EXPECT_TRUE(p.unprotect(*again, base::as_bytes(kEntropy)));

  auto empty = p.protect({}, base::as_bytes(kEntropy));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(p.unprotect(*empty, base::as_bytes(kEntropy)).value().empty());
}

TEST_F(DataProtectionTest, EveryForeignDamagedOrUnopenableBlobIsAnErrorNeverNotFound) {
  const DataProtection p = protection();
  const base::Bytes blob = p.protect(base::as_bytes("payload"), base::as_bytes(kEntropy)).value();
  // Another installation has another key, even with the same entropy.
  const DataProtection other = protection("other.key");
  const base::Bytes foreign =
      other.protect(base::as_bytes("payload"), base::as_bytes(kEntropy)).value();

  base::Bytes flipped = blob;
  flipped[flipped.size() / 2] ^= 1;
  base::Bytes wrong_version = blob;
  wrong_version[0] = 2;
  const base::Bytes truncated(blob.begin(), blob.end() - 1);

  struct Case {
    const char* what;
    base::Bytes bytes;
    std::string_view entropy;
  };
  const Case cases[] = {
      {"empty", {}, kEntropy},
      {"other entropy", blob, "entropy-of-20-bytes?"},
      {"foreign key", foreign, kEntropy},
      {"flipped bit", flipped, kEntropy},
      {"unknown version", wrong_version, kEntropy},
      {"truncated", truncated, kEntropy},
  };
  for (const Case& c : cases) {
    auto opened = p.unprotect(c.bytes, base::as_bytes(c.entropy));
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().kind(), IoErrorKind::InvalidData) << c.what;
    EXPECT_FALSE(opened.error().message().empty());
  }
}

TEST_F(DataProtectionTest, MissingOrDamagedKeyFailsToOpenAndIsNeverRecreatedByOpening) {
  const DataProtection p = protection();
  const base::Bytes blob = p.protect(base::as_bytes("payload"), base::as_bytes(kEntropy)).value();

  fs::remove(p.key_file());
  auto missing = p.unprotect(blob, base::as_bytes(kEntropy));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(fs::exists(p.key_file()));

  std::ofstream(p.key_file()) << "short";
  auto damaged = p.unprotect(blob, base::as_bytes(kEntropy));
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message().find("damaged"), std::string::npos);
  // Protecting does not overwrite a damaged key either.
  EXPECT_FALSE(p.protect(base::as_bytes("x"), base::as_bytes(kEntropy)));
  EXPECT_EQ(fs::file_size(p.key_file()), 5u);
}

}  // namespace
}  // namespace zentra::platform
