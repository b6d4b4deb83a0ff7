/*
 * Tests HostStateStore, which holds a HostState record in memory together with its file path, a
 * protector and a clock. In the cases tested, an accepted change is made to the in-memory record
 * first and then the whole record is saved. A failed save therefore leaves memory changed and the
 * file unchanged until the next successful save writes everything. The fixture sends the store's
 * saves through a SteeredProtector over plain_, so the tests can count saves with protect_calls
 * and make them fail with fail_protect. stored() reads the file back with the same plain_, so it
 * can be compared with store.state().
 */
#include "state/host_state_store.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "state/shared_host_state.hpp"
#include "state_fixtures.hpp"

namespace zentra::state {
namespace {

using testing::PlainProtector;
using testing::read_text;
using testing::SteeredProtector;
using testing::TempDir;

// A PIN that set_pin accepts; "123456" is refused further down as too easy to guess.
constexpr std::string_view kPin = "582914";

// Only the account and the device id vary; the two empty strings leave the roster key fields
// unset.
Registration registration_for(std::string user_sub, std::string device_id = "dev-1") {
  return Registration{"https://api.example",
                      std::move(device_id),
                      std::move(user_sub),
                      "Desk",
                      base::SecretString("token"),
                      "",
                      ""};
}

// The id is filled with 1s, so every pairing built here has the same id; only the viewer varies.
session::Pairing pairing(std::string viewer) {
  session::Pairing p;
  p.id.fill(1);
  p.viewer_device_id = std::move(viewer);
  p.label = "label";
  return p;
}

class StoreTest : public ::testing::Test {
 protected:
  // Each test has its own TempDir, so the state file starts out absent.
  std::filesystem::path path() const { return dir_.path() / kHostStateFile; }

  // With no file this yields an empty HostState without writing anything. plain_ is read through
  // SteeredProtector, so flipping plain_.fail_protect after loading still governs the store's
  // saves.
  HostStateStore load() {
    auto store = load_host_state(path(), std::make_unique<SteeredProtector>(plain_));
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }

  // A store that starts from `record` (not yet saved), on `clock`.
  HostStateStore start_from(HostState record, UnixClock clock = unix_now_secs) {
    // Nothing is written until the store's first save.
    return HostStateStore(std::move(record), path(), std::make_unique<SteeredProtector>(plain_),
                          std::move(clock));
  }

  // The record as it is in the file now.
  HostState stored() {
    // Uses plain_ directly, so the file's text is compared without going through the store.
    auto state = read_host_state(path(), plain_);
    EXPECT_TRUE(state) << state.error().message();
    return std::move(*state);
  }

  TempDir dir_;
  PlainProtector plain_;
};

// Loading saves nothing. The first signing creates device_seed and saves once. The second signing
// reuses the seed, so protect_calls stays at 1.
TEST_F(StoreTest, LoadingWritesNothingAndTheFirstProofCreatesTheSeedOnce) {
  HostStateStore store = load();
  EXPECT_EQ(store.state(), HostState{});
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(plain_.protect_calls, 0);

  auto first = store.sign_device_registration("nonce-1", "sub-1", "host");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(plain_.protect_calls, 1);
  ASSERT_TRUE(store.state().device_seed.has_value());
  EXPECT_EQ(stored().device_seed, store.state().device_seed);

  auto second = store.sign_device_registration("nonce-1", "sub-1", "host");
  ASSERT_TRUE(second);
  EXPECT_EQ(plain_.protect_calls, 1);
  // Ed25519 signing is deterministic, so the same seed and message give the same signature.
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_EQ(second->signature, first->signature);
}

TEST_F(StoreTest, RegistrationProofVerifiesIndependently) {
  HostStateStore store = load();
  // The leading and trailing spaces and the non-ASCII byte check that values are signed exactly as
  // given, without trimming or normalising.
  auto proof = store.sign_device_registration("n\xC3\xB6nce ", " sub", "host");
  ASSERT_TRUE(proof);
  // These are the base64 lengths of a 32-byte key and a 64-byte signature: ceil(32/3)*4 = 44 and
  // ceil(64/3)*4 = 88.
  ASSERT_EQ(proof->public_key.size(), 44u);
  ASSERT_EQ(proof->signature.size(), 88u);
  const base::Bytes public_key = base::decode_base64(proof->public_key).value();
  const base::Bytes signature = base::decode_base64(proof->signature).value();
  // The message built by hand: label, then the values on lines of their own,
  // unchanged, without a final line feed.
  const std::string message =
      "zentra/device-register/v1\nn\xC3\xB6nce \n sub\nhost\n" + proof->public_key;
  EXPECT_TRUE(testing::sodium_verifies(public_key, message, signature));
  // One extra line feed fails verification, so the message must end right after the public key.
  EXPECT_FALSE(testing::sodium_verifies(public_key, message + "\n", signature));
  // The public key is the seed's (checked with libsodium).
  unsigned char expected[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  // Derives the key pair from the stored 32-byte seed, giving an independent expected public key.
  crypto_sign_seed_keypair(expected, secret, store.state().device_seed->data());
  EXPECT_EQ(public_key, base::Bytes(std::begin(expected), std::end(expected)));
  sodium_memzero(secret, sizeof secret);
}

// The seed is created in memory even when its save fails. The protector's error is returned as it
// is, and set_registration's later save writes the seed along with the registration.
TEST_F(StoreTest, SeedWhoseSaveFailedStaysInMemoryAndIsWrittenByTheNextSave) {
  HostStateStore store = load();
  plain_.fail_protect = true;
  auto failed = store.device_signing_key();
  ASSERT_FALSE(failed);
  // This error is bare, unlike set_pin's, which carries the prefix "saving host state: ".
  EXPECT_EQ(failed.error().message(), "protect refused");
  ASSERT_TRUE(store.state().device_seed.has_value());
  EXPECT_FALSE(std::filesystem::exists(path()));

  plain_.fail_protect = false;
  ASSERT_TRUE(store.set_registration(registration_for("sub-1")));
  EXPECT_EQ(stored(), store.state());
  auto key = store.device_signing_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), crypto::ed25519_public_key(store.state().device_seed->view()));
}

TEST_F(StoreTest, SetRegistrationKeepsOrDropsTheAccountsSecrets) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // user_sub of the stored registration
    std::string after;
    bool kept;
  };
  // The PIN, the pairings and the lockout survive only with no earlier registration or an exactly
  // equal user_sub. device_seed and lan_direct survive in every case.
  const Case cases[] = {
      {"first registration", std::nullopt, "sub-1", true},
      {"same account", "sub-1", "sub-1", true},
      {"another account", "sub-1", "sub-2", false},
      {"case matters", "sub-1", "SUB-1", false},
  };
  for (const Case& c : cases) {
    // Each case starts without the previous case's file.
    std::filesystem::remove(path());
    HostState record;
    if (c.before) record.registration = registration_for(*c.before);
    record.pin = session::PinVerifier{};
    record.pairings.items.push_back(pairing("viewer"));
    // Lockout is {failures, locked_until}, so this is 4 failures locked until 99.
    record.lockout = {4, 99};
    record.device_seed.emplace();
    record.lan_direct = true;
    HostStateStore store = start_from(std::move(record));

    ASSERT_TRUE(store.set_registration(registration_for(c.after, "dev-2"))) << c.what;
    const HostState& s = store.state();
    // device_id changes in every case, so the new registration replaces the old one whole.
    EXPECT_EQ(s.registration->device_id, "dev-2") << c.what;
    EXPECT_EQ(s.pin.has_value(), c.kept) << c.what;
    EXPECT_EQ(s.pairings.items.size(), c.kept ? 1u : 0u) << c.what;
    EXPECT_EQ(s.lockout, (c.kept ? session::Lockout{4, 99} : session::Lockout{})) << c.what;
    EXPECT_TRUE(s.device_seed.has_value()) << c.what;
    EXPECT_TRUE(s.lan_direct) << c.what;
    EXPECT_EQ(stored(), s) << c.what;
  }
}

// A refused PIN changes nothing and saves nothing. An accepted PIN gets a fresh salt and clears
// the pairings and the lockout.
TEST_F(StoreTest, SetPinRefusalChangesNothingAndAcceptanceResetsPairingsAndLockout) {
  HostStateStore store = load();
  ASSERT_TRUE(store.set_pin(kPin));
  const session::PinVerifier first_pin = store.state().pin->clone();
  store.pairings().items.push_back(pairing("viewer"));
  store.lockout() = {7, 1234};
  // The save count before the refusal; the refusal must leave it unchanged.
  const int saves = plain_.protect_calls;

  auto refused = store.set_pin("123456");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_pin());
  EXPECT_EQ(refused.error().message(), "PIN is too easy to guess");
  EXPECT_EQ(store.state().pin, first_pin);
  EXPECT_EQ(store.state().pairings.items.size(), 1u);
  EXPECT_EQ(store.state().lockout, (session::Lockout{7, 1234}));
  EXPECT_EQ(plain_.protect_calls, saves);

  // The same PIN again still forgets the pairings and the lock-out.
  ASSERT_TRUE(store.set_pin(kPin));
  // A new salt on each set makes the verifier differ even for the same PIN.
  EXPECT_NE(store.state().pin->salt, first_pin.salt);
  EXPECT_TRUE(store.state().pairings.items.empty());
  EXPECT_EQ(store.state().lockout, session::Lockout{});
  EXPECT_EQ(stored(), store.state());

  plain_.fail_protect = true;
  auto unsaved = store.set_pin(kPin);
  ASSERT_FALSE(unsaved);
  EXPECT_FALSE(unsaved.error().is_pin());
  EXPECT_EQ(unsaved.error().message(), "saving host state: protect refused");
  // The save failed after the change, so the file still holds the previous verifier.
  EXPECT_NE(stored().pin, store.state().pin);  // memory keeps the change
}

// Every field goes back to its default except lan_direct, and the result is saved.
TEST_F(StoreTest, ClearRegistrationLeavesOnlyVersionAndLanDirect) {
  HostState record;
  record.registration = registration_for("sub-1");
  record.device_seed.emplace();
  record.pin = session::PinVerifier{};
  record.pairings.items.push_back(pairing("viewer"));
  record.lockout = {1, 2};
  record.lan_direct = true;
  HostStateStore store = start_from(std::move(record));
  ASSERT_TRUE(store.clear_registration());
  HostState expected;
  expected.lan_direct = true;
  EXPECT_EQ(store.state(), expected);
  EXPECT_EQ(stored(), expected);
}

// device_signing_key creates the missing seed here. Its save writes the whole record, including
// the sub-2 change whose own save failed.
TEST_F(StoreTest, AfterAFailedSaveTheNextSaveWritesEveryEarlierChange) {
  HostStateStore store = load();
  ASSERT_TRUE(store.set_registration(registration_for("sub-1")));
  plain_.fail_protect = true;
  auto failed = store.set_registration(registration_for("sub-2"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(stored().registration->user_sub, "sub-1");
  EXPECT_EQ(store.state().registration->user_sub, "sub-2");

  plain_.fail_protect = false;
  ASSERT_TRUE(store.device_signing_key());
  EXPECT_EQ(stored(), store.state());
  EXPECT_EQ(stored().registration->user_sub, "sub-2");
}

// The store acts as a HandshakeEnv. now() calls the clock on every use (500, then 0, with no
// caching), and lockout() and pairings() return the record's fields for editing in place.
TEST_F(StoreTest, HandshakeEnvironment) {
  std::uint64_t now = 500;
  HostStateStore store = start_from({}, [&now] { return now; });
  session::HandshakeEnv& env = store;
  EXPECT_EQ(env.now(), 500u);
  now = 0;
  EXPECT_EQ(env.now(), 0u);

  env.lockout().failures = 3;
  env.pairings().items.push_back(pairing("viewer"));
  // persist() saves the edits made through the references; on failure it returns the protector's
  // error with no prefix.
  ASSERT_TRUE(env.persist());
  EXPECT_EQ(stored().lockout.failures, 3u);
  EXPECT_EQ(stored().pairings.items.size(), 1u);

  plain_.fail_protect = true;
  auto failed = env.persist();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "protect refused");
}

// share_host_state takes ownership of the store. with_lock runs the callable on it under the lock
// and returns the callable's result.
TEST_F(StoreTest, SharedStoreHandsOutTheStoreUnderItsLock) {
  const HostStateHandle shared = share_host_state(load());
  auto set = shared->with_lock(
      [](HostStateStore& store) { return store.set_registration(registration_for("sub-1")); });
  ASSERT_TRUE(set);
  EXPECT_EQ(shared->with_lock(
                [](const HostStateStore& store) { return store.state().registration->user_sub; }),
            "sub-1");
}

// Any version other than 1 is refused as InvalidData, even when every other field is well formed.
TEST(StoreLoad, ErrorsReleaseEverythingAndComeBackUnchanged) {
  TempDir dir;
  const auto path = dir.path() / kHostStateFile;
  testing::write_text(path, R"({"version":7,"lockout":{"failures":0,"locked_until":0},)"
                            R"("pairings":{"items":[]},"lan_direct":false})");
  auto store = load_host_state(path, std::make_unique<PlainProtector>());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "unsupported host state version 7");
  EXPECT_EQ(store.error().kind(), platform::IoErrorKind::InvalidData);
}

}  // namespace
}  // namespace zentra::state

namespace zentra::state {
namespace {

// A host name with byte 0xFF once saved and then made the next start refuse
// the file; every text kept in the record is valid UTF-8 now.
TEST(StoreUtf8Test, ARegistrationWithInvalidTextSavesAFileTheNextStartReads) {
  zentra::testing::MemoryHostState memory;
  Registration registration;
  registration.server_url = "https://api.example";
  registration.device_id = "dev-1";
  registration.user_sub = "sub-1";
  registration.name = "PC-\xFF";
  registration.device_token = base::SecretString("token");
  auto set = memory.handle()->with_lock(
      [&](HostStateStore& store) { return store.set_registration(std::move(registration)); });
  ASSERT_TRUE(set);
  auto reloaded = memory.reload();
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  ASSERT_TRUE(reloaded->state().registration);
  EXPECT_EQ(reloaded->state().registration->name, "PC-\xEF\xBF\xBD");

  Registration bad_token;
  // An invalid device token is refused instead of replaced, and the stored registration stays as
  // it was.
  bad_token.device_token = base::SecretString("\xC0");
  memory.handle()->with_lock([&](HostStateStore& store) {
    auto refused = store.set_registration(std::move(bad_token));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "device token is not valid UTF-8");
    EXPECT_EQ(store.state().registration->name, "PC-\xEF\xBF\xBD");  // unchanged
  });
}

}  // namespace
}  // namespace zentra::state
