/*
 * Checks the PIN rules and the PIN key derivation. validate_pin reports one failure kind, judging
 * length first, then digits, then weakness. derive_pin_secret checks the PIN's form before it
 * bounds-checks the Argon2id parameters, and it wraps library failures in a prefixed message.
 * create_pin_verifier adds the weakness rule and a fresh salt. Derived secrets are compared with
 * fixed hex vectors over one fixed salt, so any change to the derivation's inputs or encoding
 * shows up as a mismatch.
 */
#include "session/pin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zentra::session {
namespace {

using Kind = PinError::Kind;

// Byte i holds i + 1, so the salt is the same on every run and the hex vectors below stay valid;
// changing it invalidates every expected secret.
PinSalt test_salt() {
  PinSalt salt{};
  for (std::size_t i = 0; i < salt.size(); ++i)
    salt[i] = static_cast<std::uint8_t>(i + 1);
  return salt;
}

// Reduces validate_pin's result to just the failure kind, or nullopt on success, so each table row
// needs only one EXPECT_EQ.
std::optional<Kind> validation_kind(std::string_view pin) {
  auto result = validate_pin(pin);
  if (result) return std::nullopt;
  return result.error().kind();
}

TEST(Pin, ValidationRulesInOrder) {
  struct Case {
    const char* pin;
    std::optional<Kind> want;
  };
  // Length is counted in bytes: "13579135791" plus a two-byte letter is 12 characters but 13 bytes
  // and fails Length, while 11 characters as 12 bytes passes length and fails NonDigit. Weak rows
  // are one repeated digit or a straight rising or falling run. A run that wraps from 9 to 0,
  // steps of two, pairs, alternation and near-runs all pass.
  const Case cases[] = {
      {"13579", Kind::Length},
      {"1357924680135", Kind::Length},
      {"", Kind::Length},
      {"12345a", Kind::NonDigit},
      {"1234a", Kind::Length},                 // length is judged before digits
      {"13579\xc3\xa9", Kind::NonDigit},       // 6 characters, 7 bytes
      {"1357913579\xc3\xa9", Kind::NonDigit},  // 11 characters, 12 bytes
      {"13579135791\xc3\xa9", Kind::Length},   // 12 characters, 13 bytes
      {"12 456", Kind::NonDigit},
      {"000000", Kind::Weak},
      {"999999999999", Kind::Weak},
      {"123456", Kind::Weak},
      {"0123456789", Kind::Weak},
      {"654321", Kind::Weak},
      {"9876543210", Kind::Weak},
      {"111111111111", Kind::Weak},
      {"567890123456", std::nullopt},  // rising run that wraps from 9 to 0
      {"789012", std::nullopt},
      {"135791", std::nullopt},  // rising by two
      {"113355", std::nullopt},  // pairs
      {"121212", std::nullopt},  // alternating
      {"123455", std::nullopt},  // last digit repeats
      {"111112", std::nullopt},
      {"271828", std::nullopt},
  };
  // The streamed, quoted PIN names the failing row and makes the empty PIN and the one with a
  // space visible.
  for (const Case& c : cases) {
    EXPECT_EQ(validation_kind(c.pin), c.want) << '"' << c.pin << '"';
  }
}

// These texts reach the setup page verbatim: the enable route's 400 replies put them after a
// prefix, so changing a wording also changes the expected replies in the enable tests.
TEST(Pin, DisplayTexts) {
  EXPECT_EQ(PinError::length().message(), "PIN must be 6-12 digits");
  EXPECT_EQ(PinError::non_digit().message(), "PIN must contain only the digits 0-9");
  EXPECT_EQ(PinError::weak().message(), "PIN is too easy to guess");
  EXPECT_EQ(PinError::bad_params().message(), "unreasonable key-derivation parameters");
  // A kdf error carries the library's own text, and pin_error_display puts "key derivation failed:
  // " before it.
  EXPECT_EQ(pin_error_display(PinError::kdf("Memory allocation error")),
            "key derivation failed: Memory allocation error");
}

// Expected outputs computed with Debian's python3-argon2 (argon2-cffi,
// hash_secret_raw, Type.ID, version 19, 32-byte output) over the same inputs.
TEST(Pin, DerivationMatchesIndependentArgon2id) {
  struct Case {
    const char* pin;
    KdfParams params;
    const char* want;
  };
  // Params are memory in KiB, iterations and parallelism, in that order. The rows cover the
  // defaults, the smallest accepted set, and several iterations with four lanes.
  const Case cases[] = {
      {"135792", kDefaultKdfParams,
       "17e591e847a83a7b77c8038fb3f21a1a2396cdcd1308bb633f1c62cdab1f1ab8"},
      {"135792", {8192, 1, 1}, "4f0409872538411caf7410422baa206a3e2c949ebc3f659a0f970f1862f42361"},
      {"240681357924",
       {8192, 3, 4},
       "29bbd743f2a63a2f51094f78c18d775a2445a6b17bf58638f44c7460a86c25eb"},
      // Weakness is the setup's concern; derivation accepts any well-formed PIN.
      {"111111", {8192, 1, 1}, "ce425acc6cebc0fe901a349da985de55373094c8a0457bdcc754055cdb8ca474"},
  };
  // One salt for every row, because each expected hex string was computed over exactly these salt
  // bytes.
  const PinSalt salt = test_salt();
  for (const Case& c : cases) {
    auto w = derive_pin_secret(c.pin, salt, c.params);
    ASSERT_TRUE(w.has_value()) << c.pin << ": " << w.error().message();
    // The secret is compared as lowercase hex of its bytes, matching the form of the expected
    // strings.
    EXPECT_EQ(base::to_hex(w->view()), c.want) << c.pin;
  }
}

TEST(Pin, DerivationParameterBounds) {
  struct Case {
    KdfParams params;
    bool accepted;
  };
  // Read from the rows, the inclusive bounds are memory 8192 to 262144 KiB, iterations 1 to 10 and
  // parallelism 1 to 4. Each rejected row lies one step past a bound, and {0, 0, 0} breaks all
  // three at once.
  const Case cases[] = {
      {{8191, 1, 1}, false},  {{262145, 1, 1}, false}, {{8192, 0, 1}, false},
      {{8192, 11, 1}, false}, {{8192, 1, 0}, false},   {{8192, 1, 5}, false},
      {{0, 0, 0}, false},     {{8192, 1, 1}, true},    {{8192, 10, 1}, true},
      {{8192, 1, 4}, true},   {{262144, 1, 1}, true},
  };
  const PinSalt salt = test_salt();
  for (const Case& c : cases) {
    auto w = derive_pin_secret("135792", salt, c.params);
    const auto& p = c.params;
    if (c.accepted) {
      EXPECT_TRUE(w.has_value()) << p.memory_kib << "/" << p.iterations << "/" << p.parallelism;
    } else {
      // ASSERT rather than EXPECT, so error() is never read from a result that holds a value.
      ASSERT_FALSE(w.has_value()) << p.memory_kib << "/" << p.iterations << "/" << p.parallelism;
      EXPECT_EQ(w.error().kind(), Kind::BadParams);
    }
  }
}

// {0, 0, 0} would fail the parameter bounds, yet the PIN's Length or NonDigit error is reported
// instead, which proves the PIN is checked first.
TEST(Pin, DerivationChecksPinBeforeParameters) {
  const PinSalt salt = test_salt();
  auto short_pin = derive_pin_secret("1357", salt, {0, 0, 0});
  ASSERT_FALSE(short_pin.has_value());
  EXPECT_EQ(short_pin.error().kind(), Kind::Length);
  auto letters = derive_pin_secret("13579x", salt, {0, 0, 0});
  ASSERT_FALSE(letters.has_value());
  EXPECT_EQ(letters.error().kind(), Kind::NonDigit);
}

TEST(Pin, ArgonFailureCarriesItsText) {
  const base::Bytes short_salt = {1, 2, 3};
  // A three-byte salt passes this code's own checks but fails inside the Argon2 call, which
  // exercises the Kdf path. Only the prefix and a non-empty tail are checked, since the tail is
  // the library's wording.
  auto w = derive_pin_secret("135792", short_salt, {8192, 1, 1});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), Kind::Kdf);
  EXPECT_TRUE(w.error().message().starts_with("key derivation failed: "));
  EXPECT_GT(w.error().message().size(), std::string("key derivation failed: ").size());
}

// Fresh random salts make two verifiers for one PIN differ in salt and so in w. Re-deriving with a
// verifier's own salt and params reproduces its w, and that is how a PIN is checked later.
TEST(Pin, VerifiersHaveFreshSaltsAndReproducibleSecrets) {
  auto a = create_pin_verifier("246813");
  auto b = create_pin_verifier("246813");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->params, kDefaultKdfParams);
  EXPECT_NE(a->salt, b->salt);
  EXPECT_FALSE(a->w == b->w);
  auto again = derive_pin_secret("246813", a->salt, a->params);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == a->w);
}

// Unlike derive_pin_secret, which accepts "111111", creating a verifier applies the weakness rule.
TEST(Pin, CreationRejectsWeakPins) {
  auto weak = create_pin_verifier("123456");
  ASSERT_FALSE(weak.has_value());
  EXPECT_EQ(weak.error().kind(), Kind::Weak);
}

}  // namespace
}  // namespace zentra::session
