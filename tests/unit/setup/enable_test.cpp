// Registering the PC (POST /api/enable) and unregistering it, against the
// development cloud's account server, which checks the registration proof's
// signature with node's own crypto. Auto-start goes to a private XDG folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/json_record.hpp"
#include "crypto/ed25519.hpp"
#include "http/http_client.hpp"
#include "runtime/blocking_lane.hpp"
#include "session/pairing.hpp"
#include "session/pin.hpp"
#include "setup/enable_route.hpp"
#include "setup/unregister_route.hpp"
#include "setup_fixture.hpp"
#include "support/async.hpp"
#include "support/devcloud.hpp"
#include "support/lane_gate.hpp"

namespace zentra::setup::testing {
namespace {

// What the fake account server reports of the registrations it accepted.
struct FakeRegistration {
  // The account the fake mapped the bearer token to, through the users table that registration/set
  // installs.
  std::string sub;
  base::RawJson body;
  std::string device_id;
  std::string device_token;
};

// The fake's report, read through the registration/state command: the number of challenges it
// issued, each registration it accepted, and the text of each one it refused.
struct FakeRegistrationState {
  std::uint64_t challenges = 0;
  std::vector<FakeRegistration> registrations;
  std::vector<std::string> refusals;
};

// The registration body as the host must send it, member for member.
struct SentRegistration {
  std::string kind, name, nonce, public_key, signature;
};

}  // namespace
}  // namespace zentra::setup::testing

namespace zentra::base {

// Maps each member to the camelCase name the fake server reports. parse_json reads
// FakeRegistration through this table.
template <>
struct JsonRecordOf<setup::testing::FakeRegistration> {
  static const JsonRecord& get() {
    using R = setup::testing::FakeRegistration;
    // Function-local statics are built once, on the first call. The record refers to the fields
    // array, so that array must live as long as the record does.
    static const JsonField fields[] = {
        json_field<&R::sub>("sub"),
        json_field<&R::body>("body"),
        json_field<&R::device_id>("deviceId"),
        json_field<&R::device_token>("deviceToken"),
    };
    static const JsonRecord record{"FakeRegistration", fields};
    return record;
  }
};

template <>
struct JsonRecordOf<setup::testing::FakeRegistrationState> {
  // The vector members registrations and refusals are read element by element through their own
  // records.
  static const JsonRecord& get() {
    using R = setup::testing::FakeRegistrationState;
    static const JsonField fields[] = {
        json_field<&R::challenges>("challenges"),
        json_field<&R::registrations>("registrations"),
        json_field<&R::refusals>("refusals"),
    };
    static const JsonRecord record{"FakeRegistrationState", fields};
    return record;
  }
};

template <>
struct JsonRecordOf<setup::testing::SentRegistration> {
  static const JsonRecord& get() {
    using R = setup::testing::SentRegistration;
    // The first enable test re-serialises the parsed body and compares it with the bytes that were
    // sent. The order here is therefore the exact order the host must emit, and the comparison
    // also proves the body is compact.
    static const JsonField fields[] = {
        json_field<&R::kind>("kind"),           json_field<&R::name>("name"),
        json_field<&R::nonce>("nonce"),         json_field<&R::public_key>("publicKey"),
        json_field<&R::signature>("signature"),
    };
    static const JsonRecord record{"SentRegistration", fields};
    return record;
  }
};

}  // namespace zentra::base

namespace zentra::setup::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zentra::testing::run_async;

constexpr std::uint16_t kPort = 51235;
constexpr std::string_view kChallengePath = "/v1/devices/challenge";
constexpr std::string_view kDevicesPath = "/v1/devices";
// Both tokens are mapped to accounts in SetUp. The other token stands for a second account that
// tries to take over the same device key.
constexpr std::string_view kToken = "token-1";
constexpr std::string_view kOtherToken = "token-2";
constexpr std::string_view kSub = "user-1";
constexpr std::string_view kPin = "246813";
// The exact 401 body the enable route returns when there is no sign-in.
constexpr std::string_view kNotSignedIn = R"({"error":"请先使用 Orvix 账号登录"})";
constexpr std::string_view kOk = R"({"ok":true})";

// Builds the object form with the keys in the order hostName, pin, autoStart. The route also
// accepts other key orders and a three-element array.
std::string enable_body(std::string_view host_name, std::string_view pin, bool auto_start) {
  base::JsonWriter w;
  w.begin_object();
  w.key("hostName");
  w.string(host_name);
  w.key("pin");
  w.string(pin);
  w.key("autoStart");
  w.boolean(auto_start);
  w.end_object();
  return w.text();
}

// Written with JsonWriter, so the expected bodies get the same quoting and escaping that the
// route's replies are compared against.
std::string error_body(std::string_view text) {
  base::JsonWriter w;
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return w.text();
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // Saves the value present at construction. set and unset may then change the variable freely,
  // and the destructor puts the saved value back, or removes the variable if it had none.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) old_ = value;
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  void set(const std::string& value) const { ::setenv(name_, value.c_str(), 1); }
  void unset() const { ::unsetenv(name_); }

 private:
  // Kept as a bare pointer, so the name must outlive this object. Every use here passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

class EnableTest : public zentra::testing::DevCloudSuite {
 protected:
  void SetUp() override {
    DevCloudSuite::SetUp();
    // Maps each bearer token to an account subject on the fake. Tests that reset the cloud must
    // install this mapping again.
    cloud_->command("registration/set", R"({"users":{"token-1":"user-1","token-2":"user-2"}})");
    // Points XDG_CONFIG_HOME into the test's temporary folder, so autostart entries are written
    // and removed under dir_/config and never under the user's real configuration.
    xdg_.set((dir_.path() / "config").string());
  }

  SetupContext& context() { return *parts_.context; }
  std::string origin() const { return cloud_->origins().https; }

  void sign_in(std::string_view token = kToken,
               std::optional<std::string> sub = std::string(kSub)) {
    // Writes the login under login_mutex, the same lock the route takes to read it. Passing a
    // nullopt subject models a token that has no account behind it.
    std::lock_guard lock(context().login_mutex);
    context().login.access_token = base::SecretString(token);
    context().login.user_sub = std::move(sub);
  }

  // run_async drives the coroutine to completion on the calling thread. The second overload swaps
  // in another HTTP client factory for the time-out cases.
  SetupResponse enable(std::string_view body) { return run_async(enable_host(context(), body)); }
  SetupResponse enable(std::string_view body, SetupClientMaker make_client) {
    return run_async(enable_host(context(), body, std::move(make_client)));
  }

  FakeRegistrationState fake_state() {
    // On a parse failure a non-fatal failure is recorded and an empty state is returned, so the
    // test goes on and reports its own mismatches.
    auto parsed =
        base::parse_json<FakeRegistrationState>(cloud_->command("registration/state", "{}"));
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed ? std::move(*parsed) : FakeRegistrationState{};
  }

  std::filesystem::path autostart_file() const {
    // The autostart file the route creates or removes, under XDG_CONFIG_HOME/autostart.
    return dir_.path() / "config" / "autostart" / "OrvixRemoteHostPlugin.desktop";
  }
  void write_autostart_entry() const {
    std::filesystem::create_directories(autostart_file().parent_path());
    std::ofstream(autostart_file()) << "[Desktop Entry]\n";
  }

  // The registration watch counter. Each completed enable raises it by one, and so does each
  // unregister, even one whose save fails. Failed enables leave it unchanged.
  std::uint64_t generation() const { return parts_.registration.borrow(); }

  // Runs `look` on the record under the host-state lock.
  template <class Look>
  auto with_state(Look look) {
    // with_lock holds the host-state lock while look runs and returns whatever look returns.
    return parts_.host_state->handle()->with_lock(
        [&](state::HostStateStore& store) { return look(store.state()); });
  }

  // Whether the stored verifier is the one of `pin`.
  bool pin_is(std::string_view pin) {
    // Only the salt, params and derived w are stored. Re-deriving from the candidate PIN with the
    // stored salt and params, then comparing with w, is the only way to check which PIN is in
    // force.
    return with_state([&](const state::HostState& stored) {
      const auto& verifier = stored.pin;
      if (!verifier) return false;
      auto secret = session::derive_pin_secret(pin, verifier->salt, verifier->params);
      return secret && *secret == verifier->w;
    });
  }

  // Nothing was sent and nothing changed.
  void expect_nothing_happened() {
    // The strictest outcome: neither endpoint was contacted, no seed, registration or PIN exists,
    // the protector was never asked to encrypt (so nothing was saved), the watch never moved and
    // no autostart entry exists.
    EXPECT_TRUE(cloud_->records(kChallengePath).empty());
    EXPECT_TRUE(cloud_->records(kDevicesPath).empty());
    with_state([](const state::HostState& stored) {
      EXPECT_FALSE(stored.registration);
      EXPECT_FALSE(stored.pin);
      EXPECT_FALSE(stored.device_seed);
    });
    EXPECT_EQ(parts_.host_state->protector().protect_calls, 0);
    EXPECT_EQ(generation(), 0u);
    EXPECT_FALSE(std::filesystem::exists(autostart_file()));
  }

  // No registration or PIN stored, the watch untouched.
  void expect_not_registered() {
    // Weaker than expect_nothing_happened. A failure after the challenge may already have created
    // and saved the device seed, so neither the seed nor the save count is checked.
    with_state([](const state::HostState& stored) {
      EXPECT_FALSE(stored.registration);
      EXPECT_FALSE(stored.pin);
    });
    EXPECT_EQ(generation(), 0u);
    EXPECT_FALSE(std::filesystem::exists(autostart_file()));
  }

  TempDir dir_;
  // parts_ uses dir_.path() and so must be declared after dir_. cloud_ comes from the base suite,
  // which is constructed first.
  ContextParts parts_ =
      make_context(dir_.path(), kPort,
                   base::Settings{.account_api_base_url = cloud_->origins().https,
                                  .sign_in_base_url = cloud_->origins().https,
                                  .sign_in_client_id = "orvix-core-setup-wizard"});
  // Declared last, so it is destroyed first and restores XDG_CONFIG_HOME after each test.
  ScopedEnv xdg_{"XDG_CONFIG_HOME"};
};

TEST_F(EnableTest, ARegistrationIsSignedVerifiedStoredAndAnnounced) {
  sign_in();
  // The host name begins with an ideographic space and ends with a space and a tab. All of them
  // are trimmed, and only "Office PC" is sent and stored.
  EXPECT_EQ(enable(enable_body("\u3000 Office PC \t", kPin, true)),
            (SetupResponse{"200 OK", "application/json", std::string(kOk)}));

  // The challenge: bearer token, no body, no DPoP proof.
  const auto challenges = cloud_->records(kChallengePath);
  ASSERT_EQ(challenges.size(), 1u);
  EXPECT_EQ(challenges[0].method, "POST");
  EXPECT_EQ(challenges[0].header_values("Authorization"),
            std::vector<std::string>{"Bearer token-1"});
  EXPECT_TRUE(challenges[0].header_values("DPoP").empty());
  EXPECT_EQ(challenges[0].body(), "");

  // The registration: exactly the five members in order, compact.
  const auto sent = cloud_->records(kDevicesPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header_values("Authorization"), std::vector<std::string>{"Bearer token-1"});
  EXPECT_EQ(sent[0].header_values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(sent[0].header_values("DPoP").empty());
  auto body = base::parse_json<SentRegistration>(sent[0].body());
  ASSERT_TRUE(body) << sent[0].body();
  // Re-serialising the parsed body must give back the exact bytes sent. That holds only if the
  // body has the five members in SentRegistration's order, no others, and no white space.
  EXPECT_EQ(base::to_json_text(*body), sent[0].body());
  EXPECT_EQ(body->kind, "host");
  EXPECT_EQ(body->name, "Office PC");

  // The fake checked the signature over the nonce it issued and accepted it.
  const FakeRegistrationState fake = fake_state();
  // The streamed refusal is evaluated only when the expectation fails, and then refusals is
  // non-empty.
  EXPECT_TRUE(fake.refusals.empty()) << fake.refusals.front();
  ASSERT_EQ(fake.registrations.size(), 1u);
  EXPECT_EQ(fake.registrations[0].sub, kSub);

  with_state([&](const state::HostState& record) {
    ASSERT_TRUE(record.device_seed);
    const crypto::Ed25519SigningKey key(record.device_seed->view());
    // The public key derived from the stored seed equals the key that was sent, so the stored seed
    // is the one whose key was registered.
    EXPECT_EQ(body->public_key, base::encode_base64(key.public_key()));
    ASSERT_TRUE(record.registration);
    const state::Registration& stored = *record.registration;
    // server_url is the account API origin that the settings give, here the fake's HTTPS origin.
    EXPECT_EQ(stored.server_url, origin());
    EXPECT_EQ(stored.device_id, fake.registrations[0].device_id);
    EXPECT_EQ(stored.user_sub, kSub);
    EXPECT_EQ(stored.name, "Office PC");
    EXPECT_EQ(stored.device_token.view(), fake.registrations[0].device_token);
    EXPECT_FALSE(stored.roster_key.empty());
    EXPECT_EQ(stored.roster_key_id, "devcloud-roster-1");
  });
  EXPECT_TRUE(pin_is(kPin));

  // Saved: the next start reads the same registration and PIN.
  auto reloaded = parts_.host_state->reload();
  // Reading the state file again must give a state equal to the one in memory, so the registration
  // and PIN were both saved.
  ASSERT_TRUE(reloaded);
  with_state([&](const state::HostState& stored) { EXPECT_EQ(reloaded->state(), stored); });

  EXPECT_EQ(generation(), 1u);
  std::ifstream entry(autostart_file());
  const std::string text((std::istreambuf_iterator<char>(entry)), {});
  // The entry starts the host executable found in the context's folder, in background mode.
  EXPECT_THAT(text, HasSubstr((dir_.path() / "zentra-host.exe").string() + "\" --background"));

  // The user stays signed in.
  std::lock_guard lock(context().login_mutex);
  // Enabling does not use up or clear the sign-in.
  EXPECT_TRUE(context().login.access_token);
}

TEST_F(EnableTest, EnablingAgainKeepsTheDeviceKeyAndIdAndTakesTheNewPin) {
  sign_in();
  // The second enable turns autoStart off. The fake returns the same device id because the stored
  // seed, and so the key, is reused. Name, token and PIN are replaced, and the watch moves a
  // second time.
  ASSERT_EQ(enable(enable_body("PC", kPin, true)).body, kOk);
  ASSERT_EQ(enable(enable_body("PC renamed", "97531086", false)).body, kOk);

  const FakeRegistrationState fake = fake_state();
  ASSERT_EQ(fake.registrations.size(), 2u);
  EXPECT_EQ(fake.registrations[0].device_id, fake.registrations[1].device_id);
  with_state([&](const state::HostState& stored) {
    EXPECT_EQ(stored.registration->name, "PC renamed");
    EXPECT_EQ(stored.registration->device_token.view(), fake.registrations[1].device_token);
  });
  EXPECT_TRUE(pin_is("97531086"));
  EXPECT_EQ(generation(), 2u);
  EXPECT_FALSE(std::filesystem::exists(autostart_file()));
}

TEST_F(EnableTest, TheNameIsTrimmedAndFallsBackOnlyInTheRequest) {
  struct Case {
    std::string host_name;
    bool server_names_device;
    std::string sent;
    std::string stored;
  };
  // sent is the trimmed name, or "My-PC" when trimming leaves nothing. stored is the device.name
  // from the server's answer if it has one, and otherwise the trimmed local name, so the fallback
  // never reaches storage on its own.
  const Case cases[] = {
      {"  Office PC  ", true, "Office PC", "Office PC"},
      {"  Office PC  ", false, "Office PC", "Office PC"},
      {"   ", true, "My-PC", "My-PC"},
      {" \t\n ", false, "My-PC", ""},
      {"", false, "My-PC", ""},
      // Unicode white space (no-break, em, ideographic, line separator) goes
      // at the ends; inside the name it stays.
      {"\u00a0\u2003B\u00fcro\u3000PC\u2028", true, "B\u00fcro\u3000PC", "B\u00fcro\u3000PC"},
  };
  sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_name);
    // reset clears the recorded requests and earlier settings, including any "omit", so the user
    // mapping is installed again for each row.
    cloud_->reset();
    cloud_->command("registration/set", R"({"users":{"token-1":"user-1"}})");
    if (!c.server_names_device) cloud_->command("registration/set", R"({"omit":["device.name"]})");
    ASSERT_EQ(enable(enable_body(c.host_name, kPin, false)).body, kOk);
    const auto sent = cloud_->records(kDevicesPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(base::parse_json<SentRegistration>(sent[0].body())->name, c.sent);
    with_state(
        [&](const state::HostState& stored) { EXPECT_EQ(stored.registration->name, c.stored); });
  }
}

TEST_F(EnableTest, AnAnswerWithoutRosterKeyStoresEmptyTexts) {
  sign_in();
  // An answer without the roster fields is still accepted, and both fields are stored as empty
  // strings.
  cloud_->command("registration/set", R"({"omit":["rosterKey","rosterKeyId"]})");
  ASSERT_EQ(enable(enable_body("PC", kPin, false)).body, kOk);
  with_state([](const state::HostState& stored) {
    EXPECT_EQ(stored.registration->roster_key, "");
    EXPECT_EQ(stored.registration->roster_key_id, "");
  });
}

TEST_F(EnableTest, TheArrayFormIsReadLikeTheObjectAndOtherMembersAreIgnored) {
  sign_in();
  // An entry exists before the enables, so its removal by autoStart false can be observed.
  write_autostart_entry();
  // The array form is positional: host name, PIN, then autoStart. In the object form, unknown
  // members are skipped and the key order does not matter.
  const std::string bodies[] = {
      R"(["Office PC","246813",false])",
      R"({"extra":[1,{"a":2}],"autoStart":false,"pin":"246813","hostName":"Office PC"})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(enable(body).body, kOk);
    with_state(
        [](const state::HostState& stored) { EXPECT_EQ(stored.registration->name, "Office PC"); });
  }
  EXPECT_TRUE(pin_is(kPin));
  // autoStart false removes the entry.
  EXPECT_FALSE(std::filesystem::exists(autostart_file()));
}

TEST_F(EnableTest, ABodyThatIsNotARequestIsRefusedWithTheReadersText) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The reader's own text is returned as the error. A missing field points just past the closing
  // brace. A duplicate or wrongly typed value points just past that value. Empty input reports
  // column 0.
  const Case cases[] = {
      {R"({"hostName":"PC","pin":"246813"})", "missing field `autoStart` at line 1 column 32"},
      {R"({"hostName":"PC","autoStart":true})", "missing field `pin` at line 1 column 34"},
      {R"({"pin":"246813","autoStart":true})", "missing field `hostName` at line 1 column 33"},
      {R"({"hostName":"PC","pin":"246813","autoStart":true,"pin":"246813"})",
       "duplicate field `pin` at line 1 column 55"},
      {R"({"hostName":"PC","pin":246813,"autoStart":true})",
       "invalid type: integer `246813`, expected a string at line 1 column 29"},
      {R"({"hostName":"PC","pin":"246813","autoStart":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 49"},
      {R"(["PC","246813"])",
       "invalid length 2, expected struct Req with 3 elements at line 1 column 15"},
      {R"(["PC","246813",true,1])", "trailing characters at line 1 column 21"},
      {"hostName=PC", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"hostName":"PC","pin":"246813","autoStart":true} x)",
       "trailing characters at line 1 column 51"},
  };
  sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(enable(c.body),
              (SetupResponse{"400 Bad Request", "application/json", error_body(c.error)}));
  }
  // Every malformed body is refused before the sign-in, the PIN or the network is touched.
  expect_nothing_happened();
}

TEST_F(EnableTest, WithoutASignInNothingIsSentWhateverThePin) {
  const SetupResponse refused{"401 Unauthorized", "application/json", std::string(kNotSignedIn)};
  EXPECT_EQ(enable(enable_body("PC", kPin, true)), refused);
  // A PIN that is plainly invalid still gets 401, so the sign-in is checked before the PIN.
  EXPECT_EQ(enable(enable_body("PC", "1", true)), refused);
  // A token without a subject is no sign-in either.
  sign_in(kToken, std::nullopt);
  EXPECT_EQ(enable(enable_body("PC", kPin, true)), refused);
  // The body is read first.
  EXPECT_EQ(enable("{}").status, "400 Bad Request");
  expect_nothing_happened();
}

TEST_F(EnableTest, ABadPinIsRefusedBeforeAnyRequest) {
  struct Case {
    std::string pin;
    std::string error;
  };
  // Each PIN error gets a fixed prefix before PinError's message. A leading space is not trimmed,
  // so " 246813" fails as a non-digit.
  const Case cases[] = {
      {"111111", "PIN 无效: PIN is too easy to guess"},
      {"123456", "PIN 无效: PIN is too easy to guess"},
      {"987654", "PIN 无效: PIN is too easy to guess"},
      {"12a456", "PIN 无效: PIN must contain only the digits 0-9"},
      {" 246813", "PIN 无效: PIN must contain only the digits 0-9"},  // not trimmed
      {"24681", "PIN 无效: PIN must be 6-12 digits"},
      {"2468135790246", "PIN 无效: PIN must be 6-12 digits"},
      {"", "PIN 无效: PIN must be 6-12 digits"},
  };
  sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    EXPECT_EQ(enable(enable_body("PC", c.pin, true)),
              (SetupResponse{"400 Bad Request", "application/json", error_body(c.error)}));
  }
  // A refused PIN means no challenge, no seed and no save.
  expect_nothing_happened();
}

TEST_F(EnableTest, AccountServerFailuresGiveTheClientsTextAndStoreNothing) {
  using zentra::testing::ScriptedResponse;
  const std::string challenge_url = origin() + "/v1/devices/challenge";
  const std::string devices_url = origin() + "/v1/devices";
  struct Case {
    std::string name;
    std::string path;  // the scripted path; empty: none
    ScriptedResponse answer;
    std::string error;
    bool registration_sent;
  };
  // Each scripted answer gets a JSON Content-Type, so rows differ only in status and body.
  const std::string json = "application/json";
  const Case cases[] = {
      {"challenge refused",
       std::string(kChallengePath),
       {.status = 401, .body = R"({"error":"unauthorized"})"},
       "HTTP status client error (401 Unauthorized) for url (" + challenge_url + ")",
       false},
      {"challenge server error",
       std::string(kChallengePath),
       {.status = 503, .body = "{}"},
       "HTTP status server error (503 Service Unavailable) for url (" + challenge_url + ")",
       false},
      {"challenge not JSON",
       std::string(kChallengePath),
       {.status = 200, .body = "<html>"},
       "error decoding response body",
       false},
      {"nonce not a string",
       std::string(kChallengePath),
       {.status = 200, .body = R"({"nonce":5})"},
       "missing nonce",
       false},
      {"no nonce",
       std::string(kChallengePath),
       {.status = 200, .body = R"(["nonce"])"},
       "missing nonce",
       false},
      {"registration conflict",
       std::string(kDevicesPath),
       {.status = 409, .body = R"({"error":"conflict"})"},
       "HTTP status client error (409 Conflict) for url (" + devices_url + ")",
       true},
      {"registration server error",
       std::string(kDevicesPath),
       {.status = 500, .body = "oops"},
       "HTTP status server error (500 Internal Server Error) for url (" + devices_url + ")",
       true},
      {"registration not JSON",
       std::string(kDevicesPath),
       {.status = 200, .body = R"({"device":)"},
       "error decoding response body",
       true},
      {"no device",
       std::string(kDevicesPath),
       {.status = 200, .body = R"({"deviceToken":"t"})"},
       "missing device.id",
       true},
      {"device not an object",
       std::string(kDevicesPath),
       {.status = 200, .body = R"({"device":"d","deviceToken":"t"})"},
       "missing device.id",
       true},
      {"device id not a string",
       std::string(kDevicesPath),
       {.status = 200, .body = R"({"device":{"id":7},"deviceToken":"t"})"},
       "missing device.id",
       true},
      {"no device token",
       std::string(kDevicesPath),
       {.status = 201, .body = R"({"device":{"id":"d"}})"},
       "missing deviceToken",
       true},
  };
  sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->reset();
    cloud_->command("registration/set", R"({"users":{"token-1":"user-1"}})");
    ScriptedResponse answer = c.answer;
    answer.headers = {{"Content-Type", json}};
    // Only the next POST to that path gets the scripted answer. The other endpoint is still served
    // normally by the fake.
    cloud_->script("POST", c.path, answer, 1);
    EXPECT_EQ(enable(enable_body("PC", kPin, true)),
              (SetupResponse{"400 Bad Request", "application/json", error_body(c.error)}));
    // A registration was sent only when the challenge step succeeded, which shows that every
    // challenge failure stops the flow before the second request.
    EXPECT_EQ(cloud_->records(kDevicesPath).size(), c.registration_sent ? 1u : 0u);
    // The seed may already be created and saved here, so only registration, PIN, watch and
    // autostart are checked.
    expect_not_registered();
  }
}

TEST_F(EnableTest, AKeyRegisteredByAnotherAccountIsAConflictAndTheOldRegistrationStays) {
  sign_in();
  ASSERT_EQ(enable(enable_body("PC", kPin, true)).body, kOk);
  // The same device key is now presented under a different account. The fake answers 409, and the
  // first account's registration and PIN must survive unchanged.
  sign_in(kOtherToken, "user-2");
  EXPECT_EQ(enable(enable_body("PC", "97531086", true)),
            (SetupResponse{"400 Bad Request", "application/json",
                           error_body("HTTP status client error (409 Conflict) for url (" +
                                      origin() + "/v1/devices)")}));
  with_state(
      [](const state::HostState& stored) { EXPECT_EQ(stored.registration->user_sub, kSub); });
  EXPECT_TRUE(pin_is(kPin));
  EXPECT_EQ(generation(), 1u);
}

TEST_F(EnableTest, AnUnreachableOrSilentServerGivesTheTransportText) {
  sign_in();
  // Nothing listens on port 1.
  ContextParts unreachable = make_context(dir_.path(), kPort);
  {
    std::lock_guard lock(unreachable.context->login_mutex);
    unreachable.context->login.access_token = base::SecretString(kToken);
    unreachable.context->login.user_sub = std::string(kSub);
  }
  EXPECT_EQ(
      run_async(enable_host(*unreachable.context, enable_body("PC", kPin, true))),
      (SetupResponse{
          "400 Bad Request", "application/json",
          error_body("error sending request for url (http://127.0.0.1:1/v1/devices/challenge)")}));

  // A server that never answers: the client's total time-out ends the wait
  // (shortened here; the wizard's own client waits 30 s).
  const auto short_client = [] {
    // Returned as a factory so each enable builds its own client with a 500 ms total limit.
    return http::HttpClient::build({.connect_timeout = std::chrono::seconds(10),
                                    .total_timeout = std::chrono::milliseconds(500)});
  };
  for (std::string_view path : {kChallengePath, kDevicesPath}) {
    SCOPED_TRACE(path);
    cloud_->reset();
    cloud_->command("registration/set", R"({"users":{"token-1":"user-1"}})");
    // hang makes the fake keep the request open without answering, so only the client's total
    // time-out ends the wait.
    cloud_->script("POST", path, {.hang = true}, 1);
    // The time-out is reported with the same "error sending request" text as a refused connection,
    // naming the URL that hung.
    EXPECT_EQ(enable(enable_body("PC", kPin, true), short_client),
              (SetupResponse{"400 Bad Request", "application/json",
                             error_body("error sending request for url (" + origin() +
                                        std::string(path) + ")")}));
  }
  expect_not_registered();
}

TEST_F(EnableTest, ASeedThatCannotBeSavedStopsBeforeTheRegistration) {
  sign_in();
  parts_.host_state->protector().fail_protect = true;
  // The seed is created and saved between the challenge and the registration. A failed save stops
  // the flow after one challenge and before any registration is sent.
  EXPECT_EQ(enable(enable_body("PC", kPin, true)),
            (SetupResponse{"400 Bad Request", "application/json", error_body("protect refused")}));
  EXPECT_EQ(cloud_->records(kChallengePath).size(), 1u);
  EXPECT_TRUE(cloud_->records(kDevicesPath).empty());
  expect_not_registered();
}

TEST_F(EnableTest, ARegistrationThatCannotBeSavedStaysInMemoryWithoutThePin) {
  sign_in();
  // A stored seed: the proof needs no save.
  ASSERT_TRUE(parts_.host_state->handle()->with_lock(
      [](state::HostStateStore& store) { return store.device_signing_key().has_value(); }));
  parts_.host_state->protector().fail_protect = true;
  EXPECT_EQ(enable(enable_body("PC", kPin, true)),
            (SetupResponse{"400 Bad Request", "application/json", error_body("protect refused")}));
  with_state([](const state::HostState& stored) {
    EXPECT_TRUE(stored.registration);
    EXPECT_FALSE(stored.pin);
  });
  // The registration remains in memory, but the PIN is never set, the watch stays put and no
  // autostart entry is written.
  EXPECT_EQ(generation(), 0u);
  EXPECT_FALSE(std::filesystem::exists(autostart_file()));
}

TEST_F(EnableTest, APinThatCannotBeSavedLeavesTheSavedRegistrationAndThePinInMemoryOnly) {
  sign_in();
  // A stored seed: the proof needs no save, so the registration is the next
  // save and the PIN the one after it.
  ASSERT_TRUE(parts_.host_state->handle()->with_lock(
      [](state::HostStateStore& store) { return store.device_signing_key().has_value(); }));
  auto& protector = parts_.host_state->protector();
  // Fails the second protect call from now on. With the seed already stored, that is the PIN's
  // save, which follows the registration's save.
  protector.fail_protect_call = protector.protect_calls + 2;
  EXPECT_EQ(enable(enable_body("PC", kPin, true)),
            (SetupResponse{"400 Bad Request", "application/json",
                           error_body("saving host state: protect refused")}));
  // No further save is tried after the failing one.
  EXPECT_EQ(protector.protect_calls, protector.fail_protect_call);
  with_state([](const state::HostState& stored) {
    EXPECT_TRUE(stored.registration);
    EXPECT_TRUE(stored.pin);  // in force in memory
  });
  auto reloaded = parts_.host_state->reload();
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->state().registration);
  EXPECT_FALSE(reloaded->state().pin);  // not on disk
  EXPECT_EQ(generation(), 0u);
  EXPECT_FALSE(std::filesystem::exists(autostart_file()));
}

TEST_F(EnableTest, AnAutostartFailureKeepsRegistrationAndPinButTellsNoOne) {
  sign_in();
  // The autostart folder cannot be made under a regular file.
  std::ofstream(dir_.path() / "config") << "not a folder";
  const SetupResponse reply = enable(enable_body("PC", kPin, true));
  EXPECT_EQ(reply.status, "400 Bad Request");
  // The reply is a fixed prefix followed by the system's error text, which is why only the prefix
  // and a non-empty tail are checked.
  EXPECT_THAT(reply.body, StartsWith(R"({"error":"设置开机自启失败: )"));
  EXPECT_GT(reply.body.size(), std::string_view(R"({"error":"设置开机自启失败: "})").size());

  auto reloaded = parts_.host_state->reload();
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->state().registration);
  EXPECT_TRUE(reloaded->state().pin);
  // Registration and PIN are on disk, but the watch is not moved, so nothing learns of the new
  // registration.
  EXPECT_EQ(generation(), 0u);
}

TEST_F(EnableTest, TheSetupServerRoutesBothActionsWithTheirBodies) {
  RunningServer server(dir_.path(), {}, context().settings);
  const std::string head = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string body = enable_body("PC", kPin, true);
  const std::string enable_request = "POST /api/enable HTTP/1.1\r\n" + head +
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                     body;

  // The first request has no sign-in and gets the 401 body through the real HTTP server.
  EXPECT_EQ(send_request(server.port(), enable_request).reply,
            reply_bytes("401 Unauthorized", "application/json", kNotSignedIn));
  {
    std::lock_guard lock(server.context().login_mutex);
    server.context().login.access_token = base::SecretString(kToken);
    server.context().login.user_sub = std::string(kSub);
  }
  // The PIN's derivation takes seconds on a busy machine under a sanitizer.
  EXPECT_EQ(
      exchange(server.port(), {enable_request}, 0ms, false, zentra::testing::kLaneTestLimit).reply,
      reply_bytes("200 OK", "application/json", kOk));
  // The enable over HTTP moves the server's own watch and writes the autostart entry, and the
  // unregister below reverses both.
  EXPECT_EQ(server.registration().borrow(), 1u);
  EXPECT_TRUE(std::filesystem::exists(autostart_file()));

  // The unregister body is not read.
  EXPECT_EQ(send_request(server.port(), "POST /api/unregister HTTP/1.1\r\n" + head +
                                            "Content-Length: 5\r\n\r\n{nope")
                .reply,
            reply_bytes("200 OK", "application/json", kOk));
  EXPECT_EQ(server.registration().borrow(), 2u);
  EXPECT_FALSE(std::filesystem::exists(autostart_file()));
}

// Enables waiting for their turn on the blocking lane hold no worker: with
// more of them waiting than the server has threads, the page and the status
// are still answered, and every enable completes once the lane is free. One
// more than may wait is answered at once.
TEST_F(EnableTest, EnablesWaitingForTheirDerivationLeaveTheWorkersToThePage) {
  // With two server threads, four waiting enables are more than there are workers. The test checks
  // that waiting on the lane holds no thread.
  constexpr int kEnables = 4;  // the most that may wait; the server runs on two threads
  zentra::testing::LaneGate gate;
  RunningServer server(dir_.path(), {}, context().settings);
  {
    std::lock_guard lock(server.context().login_mutex);
    server.context().login.access_token = base::SecretString(kToken);
    server.context().login.user_sub = std::string(kSub);
  }
  runtime::BlockingLane& lane = server.context().blocking_lane;
  const std::string head = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string body = enable_body("PC", kPin, true);
  const std::string enable_request = "POST /api/enable HTTP/1.1\r\n" + head +
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                     body;

  // A job of the test's own holds the lane, then the enables arrive.
  asio::io_context holder_io;
  std::vector<Exchange> replies(kEnables);
  std::atomic<int> answered{0};
  std::vector<std::jthread> clients;
  // Destroyed first: the gate opens before the clients are joined.
  const zentra::testing::OpenOnExit open_on_exit{gate};
  // This job blocks inside the gate until the gate opens, keeping the lane busy so that each
  // enable has to wait its turn.
  clients.emplace_back([&] {
    run_async(
        holder_io,
        [](runtime::BlockingLane& lane, zentra::testing::LaneGate& gate) -> asio::awaitable<void> {
          (void)co_await lane.run(gate.job(0));
        }(lane, gate));
  });
  // Waits until the holder job is running, so every enable sent afterwards is queued behind it.
  ASSERT_TRUE(gate.wait_started(1));
  for (Exchange& reply : replies) {
    clients.emplace_back([&] {
      reply =
          exchange(server.port(), {enable_request}, 0ms, false, zentra::testing::kLaneTestLimit);
      ++answered;
    });
  }
  // Waits until all four enables are queued on the lane, so the requests below meet a full queue.
  ASSERT_TRUE(zentra::testing::wait_for([&] { return lane.queued() == kEnables; }))
      << lane.queued();

  for (std::string_view path : {"/", "/api/status"}) {
    SCOPED_TRACE(path);
    const Exchange reply =
        send_request(server.port(), "GET " + std::string(path) + " HTTP/1.1\r\n" + head + "\r\n");
    // Both pages are answered while four enables wait, which shows that queued enables do not
    // occupy the two workers.
    EXPECT_THAT(reply.reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(gate.started(), 1);
  // A fifth enable beyond the waiting limit is refused at once with the busy message and never
  // queues.
  EXPECT_EQ(send_request(server.port(), enable_request).reply,
            reply_bytes("400 Bad Request", "application/json",
                        R"({"error":"另一个启用请求正在处理，请稍后重试"})"));
  EXPECT_EQ(answered.load(), 0);

  gate.open();
  // Once the gate opens, each queued enable derives its PIN and completes in turn.
  for (std::jthread& client : clients)
    client.join();
  for (const Exchange& reply : replies)
    EXPECT_EQ(reply.reply, reply_bytes("200 OK", "application/json", kOk));
  // Each of the four enables completed and moved the watch once.
  EXPECT_EQ(server.registration().borrow(), static_cast<std::uint64_t>(kEnables));
}

// Reuses EnableTest's fixture, so an enable can set up the state that is then unregistered.
class UnregisterTest : public EnableTest {};

TEST_F(UnregisterTest, UnregisteringClearsEverythingLocallyAndTheNextEnableUsesANewKey) {
  sign_in();
  ASSERT_EQ(enable(enable_body("PC", kPin, true)).body, kOk);
  const std::string first_key =
      parts_.host_state->handle()->with_lock([](state::HostStateStore& store) {
        // A pairing is added so the test can show that unregistering clears pairings too.
        session::add_pairing(store.pairings(), "viewer-1", "Laptop", 1);
        return base::encode_base64(
            crypto::Ed25519SigningKey(store.state().device_seed->view()).public_key());
      });
  // The request count before unregistering, used to show that the account server gets no request.
  const std::size_t requests_before = cloud_->records().size();

  EXPECT_EQ(unregister_host(context()),
            (SetupResponse{"200 OK", "application/json", std::string(kOk)}));
  EXPECT_EQ(cloud_->records().size(), requests_before);  // the account server is not told
  EXPECT_FALSE(std::filesystem::exists(autostart_file()));
  // One step for the enable and one for the unregister.
  EXPECT_EQ(generation(), 2u);
  auto reloaded = parts_.host_state->reload();
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE(reloaded->state().registration);
  EXPECT_FALSE(reloaded->state().pin);
  // The device seed is cleared as well, so the next enable creates a new key that the fake
  // registers under a new device id.
  EXPECT_FALSE(reloaded->state().device_seed);
  EXPECT_TRUE(reloaded->state().pairings.items.empty());
  {
    std::lock_guard lock(context().login_mutex);
    EXPECT_TRUE(context().login.access_token);
  }

  // Still signed in: enabling again registers a new device key.
  ASSERT_EQ(enable(enable_body("PC", kPin, false)).body, kOk);
  const FakeRegistrationState fake = fake_state();
  ASSERT_EQ(fake.registrations.size(), 2u);
  // A new key means the fake issues a new device id.
  EXPECT_NE(fake.registrations[0].device_id, fake.registrations[1].device_id);
  with_state([&](const state::HostState& stored) {
    EXPECT_NE(
        base::encode_base64(crypto::Ed25519SigningKey(stored.device_seed->view()).public_key()),
        first_key);
  });
}

TEST_F(UnregisterTest, UnregisteringWhenNothingIsRegisteredSavesAndAnnounces) {
  // Even with nothing registered, the cleared state is saved once and the watch moves.
  EXPECT_EQ(unregister_host(context()).body, kOk);
  EXPECT_EQ(parts_.host_state->protector().protect_calls, 1);
  EXPECT_TRUE(parts_.host_state->reload());
  EXPECT_EQ(generation(), 1u);
}

TEST_F(UnregisterTest, AFailedSaveIs500ButTheWatchMovesAndAutostartIsOff) {
  sign_in();
  ASSERT_EQ(enable(enable_body("PC", kPin, true)).body, kOk);
  parts_.host_state->protector().fail_protect = true;
  // A failed save gives 500, unlike the 400 of enable failures. The in-memory registration is
  // still cleared, autostart is off and the watch moves.
  EXPECT_EQ(unregister_host(context()),
            (SetupResponse{"500 Internal Server Error", "application/json",
                           error_body("protect refused")}));
  EXPECT_EQ(generation(), 2u);
  EXPECT_FALSE(std::filesystem::exists(autostart_file()));
  with_state([](const state::HostState& stored) { EXPECT_FALSE(stored.registration); });
}

TEST_F(UnregisterTest, AnAutostartThatCannotBeRemovedDoesNotStopIt) {
  ScopedEnv home("HOME");
  xdg_.unset();
  // With neither XDG_CONFIG_HOME nor HOME set, no autostart location can be found. Unregister
  // still answers ok and moves the watch, and ScopedEnv restores both variables afterwards.
  home.unset();
  EXPECT_EQ(unregister_host(context()).body, kOk);
  EXPECT_EQ(generation(), 1u);
}

}  // namespace
}  // namespace zentra::setup::testing
