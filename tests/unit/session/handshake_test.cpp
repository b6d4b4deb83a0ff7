#include "session/handshake.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "unit/session/handshake_fixture.hpp"

namespace zentra::session {
namespace {

using namespace testing;
using Outcome = HandshakeOutcome;
using proto::AuthMethod;
using proto::SessionKind;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The status triple of the AuthResult at `index` of the replies.
struct Result {
  std::int32_t status;
  std::uint32_t remaining;
  std::uint32_t lockout;
  bool operator==(const Result&) const = default;
};

std::optional<Result> result_at(Outcome& outcome, std::size_t index) {
  std::vector<proto::Envelope>* replies = nullptr;
  if (auto* f = outcome_as<Outcome::Fail>(outcome)) replies = &f->replies;
  if (auto* a = outcome_as<Outcome::Authenticated>(outcome)) replies = &a->replies;
  if (replies == nullptr) return std::nullopt;
  const auto* r = reply_as<proto::AuthResult>(*replies, index);
  if (r == nullptr) return std::nullopt;
  return Result{r->status, r->remaining_attempts, r->lockout_seconds};
}

std::optional<std::int32_t> bye_reason(Outcome& outcome) {
  auto* f = outcome_as<Outcome::Fail>(outcome);
  if (f == nullptr || f->replies.size() != 1) return std::nullopt;
  const auto* b = reply_as<proto::Bye>(f->replies, 0);
  if (b == nullptr) return std::nullopt;
  return b->reason;
}

std::string error_of(Outcome& outcome) {
  auto* f = outcome_as<Outcome::Fail>(outcome);
  return f == nullptr ? "<no failure>" : f->error.message();
}

Pairing stored_pairing(std::uint8_t tag, std::string device, std::uint8_t key) {
  Pairing p;
  p.id.fill(tag);
  p.key = secret_of(key);
  p.viewer_device_id = std::move(device);
  p.label = "old";
  p.created = 10;
  p.last_used = 10;
  return p;
}

TEST(Handshake, PinSessionAuthenticatesAndClearsLockout) {
  FakeEnv env;
  env.lock = {3, 0};
  HostHandshake hs(quic_config());
  proto::Envelope first = pin_hello();
  auto& h = std::get<proto::Hello>(first.msg);
  h.viewer_display_name = "Lap\ttop\u200b" + std::string(80, 'x');
  h.client_version = std::string(70, 'v');

  Exchange ex = run_exchange(hs, env, std::move(first), secret_of(kPinW));
  ASSERT_TRUE(ex.ack.has_value());
  EXPECT_EQ(ex.ack->protocol_version, 1u);
  EXPECT_EQ(ex.ack->host_device_id, "host-device");
  EXPECT_EQ(ex.ack->host_display_name, "Host PC");
  EXPECT_EQ(ex.ack->host_version, "0.1.0");
  EXPECT_EQ(ex.ack->auth_method, AuthMethod::Pin);
  EXPECT_EQ(ex.ack->pin_salt, base::Bytes(16, 0x01));
  EXPECT_EQ(ex.ack->argon2, (proto::Argon2Params{19456, 2, 1}));
  EXPECT_EQ(ex.ack->lockout_seconds, 0u);

  auto* auth = outcome_as<Outcome::Authenticated>(ex.last());
  ASSERT_NE(auth, nullptr) << error_of(ex.last());
  EXPECT_EQ(result_at(ex.last(), 0), (Result{1, 0, 0}));
  EXPECT_EQ(auth->info.method, AuthMethod::Pin);
  EXPECT_EQ(auth->info.kind, SessionKind::SameAccount);
  EXPECT_EQ(auth->info.viewer_device_id, kViewerId);
  EXPECT_EQ(auth->info.viewer_display_name, "Laptop\u200b" + std::string(57, 'x'));
  EXPECT_EQ(auth->info.client_version, std::string(64, 'v'));
  EXPECT_TRUE(auth->info.session_key == ex.viewer_keys->session_key);
  EXPECT_EQ(env.saved_lockout, (Lockout{0, 0}));
  EXPECT_EQ(hs.state_name(), HostHandshake::StateName::Finished);
}

TEST(Handshake, PairingSessionUsesStoredKeyAndTouchesIt) {
  FakeEnv env;
  env.list.items.push_back(stored_pairing(0x07, kViewerId, 0x77));
  const base::Bytes pairing_id(16, 0x07);
  HostHandshake hs(quic_config());

  Exchange ex = run_exchange(
      hs, env, hello(SessionKind::SameAccount, {1, 2}, kViewerId, pairing_id), secret_of(0x77));
  ASSERT_TRUE(ex.ack.has_value());
  EXPECT_EQ(ex.ack->auth_method, AuthMethod::Pairing);
  EXPECT_TRUE(ex.ack->pin_salt.empty());
  EXPECT_FALSE(ex.ack->argon2.has_value());
  auto* auth = outcome_as<Outcome::Authenticated>(ex.last());
  ASSERT_NE(auth, nullptr) << error_of(ex.last());
  EXPECT_EQ(auth->info.method, AuthMethod::Pairing);
  EXPECT_EQ(env.lock, (Lockout{0, 0})) << "a pairing session counts no PIN attempt";
  ASSERT_TRUE(env.saved_pairings.has_value());
  EXPECT_EQ(env.saved_pairings->items[0].last_used, env.clock);
}

TEST(Handshake, MethodChoice) {
  const base::Bytes known(16, 0x07);
  const base::Bytes unknown(16, 0x08);
  struct Case {
    const char* name;
    bool browser;  // expected device id empty, as the browser session passes
    bool pin_set;
    proto::Envelope first;
    std::optional<std::int32_t> method;  // nothing: refused with NotAllowed
  };
  Case cases[] = {
      {"pairing preferred", false, true, hello(1, {1, 2}, kViewerId, known), AuthMethod::Pairing},
      {"pairing alone", false, false, hello(1, {2}, kViewerId, known), AuthMethod::Pairing},
      {"unknown pairing falls back", false, true, hello(1, {2, 1}, kViewerId, unknown),
       AuthMethod::Pin},
      {"unknown pairing alone", false, true, hello(1, {2}, kViewerId, unknown), std::nullopt},
      {"pin without verifier", false, false, hello(1, {1}), std::nullopt},
      {"no methods", false, true, hello(1, {}), std::nullopt},
      {"presence only", false, true, hello(1, {1, 1, 7}), AuthMethod::Pin},
      {"support method on kind 1", false, true, hello(1, {3}), std::nullopt},
      {"browser pin", true, true, hello(1, {2, 1}, "", known), AuthMethod::Pin},
      {"browser with device id", true, true, hello(1, {1}, kViewerId), std::nullopt},
      {"support not configured", false, true, hello(2, {3}), std::nullopt},
  };
  for (Case& c : cases) {
    FakeEnv env;
    env.list.items.push_back(stored_pairing(0x07, kViewerId, 0x77));
    HandshakeConfig config = quic_config();
    if (c.browser) config.expected_viewer_device_id = "";
    if (!c.pin_set) config.pin_verifier.reset();
    HostHandshake hs(std::move(config));
    Outcome out = handshake_step(hs, std::move(c.first), env);
    if (c.method) {
      auto* cont = outcome_as<Outcome::Continue>(out);
      ASSERT_NE(cont, nullptr) << c.name << ": " << error_of(out);
      EXPECT_EQ(reply_as<proto::HelloAck>(cont->replies, 0)->auth_method, *c.method) << c.name;
      EXPECT_EQ(env.lock.failures, *c.method == AuthMethod::Pin ? 1u : 0u) << c.name;
    } else {
      EXPECT_EQ(error_of(out), "NotAllowed") << c.name;
      EXPECT_EQ(result_at(out, 1), (Result{5, 0, 0})) << c.name;
      auto* f = outcome_as<Outcome::Fail>(out);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(reply_as<proto::HelloAck>(f->replies, 0)->auth_method, 0) << c.name;
      EXPECT_EQ(env.persist_calls, 0) << c.name;
    }
  }
}

TEST(Handshake, CheckOrderOfTheHello) {
  struct Case {
    const char* name;
    proto::Envelope first;
    std::string error;
    bool bye;  // a single Bye 4 rather than HelloAck + AuthResult
  };
  proto::Envelope v2 = hello(0, {1}, "someone-else");
  std::get<proto::Hello>(v2.msg).protocol_version = 2;
  proto::Envelope v0 = pin_hello();
  std::get<proto::Hello>(v0.msg).protocol_version = 0;
  Case cases[] = {
      {"version before device id", std::move(v2), R"(Protocol("unsupported protocol version 2"))",
       true},
      {"version zero", std::move(v0), R"(Protocol("unsupported protocol version 0"))", true},
      {"device id before kind", hello(0, {1}, "someone-else"), "NotAllowed", false},
      {"kind missing", hello(0, {1}), R"(Protocol("session kind missing"))", true},
      {"kind unknown", hello(9, {1}), R"(Protocol("session kind missing"))", true},
      {"not a hello", envelope_of(proto::Ping{}), R"(Protocol("unexpected message 17"))", true},
      {"no member", proto::Envelope{}, R"x(Protocol("unexpected message (none)"))x", true},
  };
  for (Case& c : cases) {
    FakeEnv env;
    HostHandshake hs(quic_config());
    Outcome out = handshake_step(hs, std::move(c.first), env);
    EXPECT_EQ(error_of(out), c.error) << c.name;
    if (c.bye) {
      EXPECT_EQ(bye_reason(out), 4) << c.name;
    } else {
      EXPECT_EQ(result_at(out, 1), (Result{5, 0, 0})) << c.name;
    }
    EXPECT_EQ(env.lock.failures, 0u) << c.name;
  }
}

// One wrong-PIN session, started at the env's current time.
Outcome wrong_pin_attempt(FakeEnv& env) {
  HostHandshake hs(quic_config());
  return std::move(run_exchange(hs, env, pin_hello(), secret_of(kPinW + 1)).last());
}

TEST(Handshake, LockoutSequence) {
  struct Attempt {
    std::uint32_t remaining;
    std::uint64_t lock;
  };
  const Attempt attempts[] = {
      {4, 0},   {3, 0},   {2, 0},   {1, 0},    {0, 30},   {0, 60},   {0, 120},
      {0, 240}, {0, 480}, {0, 960}, {0, 1920}, {0, 3600}, {0, 3600}, {0, 3600},
  };
  FakeEnv env;
  for (std::size_t i = 0; i < std::size(attempts); ++i) {
    const Attempt& a = attempts[i];
    // Each attempt starts as soon as the previous lock has run out.
    env.clock = std::max(env.clock, env.lock.locked_until) + 1;
    const std::uint64_t start = env.clock;
    Outcome out = wrong_pin_attempt(env);
    const std::uint32_t left = a.lock == 0 ? 0 : static_cast<std::uint32_t>(a.lock);
    EXPECT_EQ(result_at(out, 0), (Result{2, a.remaining, left})) << "attempt " << i + 1;
    EXPECT_EQ(error_of(out), "BadSecret { method: Pin, remaining: " + std::to_string(a.remaining) +
                                 ", lockout_secs: " + std::to_string(left) + " }")
        << "attempt " << i + 1;
    EXPECT_EQ(env.lock.failures, i + 1);
    EXPECT_EQ(env.lock.locked_until, a.lock == 0 ? 0 : start + a.lock) << "attempt " << i + 1;
    EXPECT_EQ(env.saved_lockout, env.lock) << "counted at the start and saved";
  }
}

TEST(Handshake, LockedHelloIsRefusedWithoutCounting) {
  FakeEnv env;
  env.lock = {5, env.clock + 30};
  env.clock += 12;
  HostHandshake hs(quic_config());
  Outcome out = handshake_step(hs, pin_hello(), env);
  EXPECT_EQ(error_of(out), "LockedOut { retry_after: 18 }");
  auto* f = outcome_as<Outcome::Fail>(out);
  ASSERT_NE(f, nullptr);
  const auto* ack = reply_as<proto::HelloAck>(f->replies, 0);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->auth_method, 0);
  EXPECT_EQ(ack->lockout_seconds, 18u);
  EXPECT_FALSE(ack->argon2.has_value());
  EXPECT_EQ(result_at(out, 1), (Result{3, 0, 18}));
  EXPECT_EQ(env.lock.failures, 5u);
  EXPECT_EQ(env.persist_calls, 0);

  // The same viewer may still use a valid pairing while the PIN is locked.
  env.list.items.push_back(stored_pairing(0x09, kViewerId, 0x99));
  HostHandshake paired(quic_config());
  Outcome p = handshake_step(
      paired, hello(SessionKind::SameAccount, {1, 2}, kViewerId, base::Bytes(16, 0x09)), env);
  EXPECT_NE(outcome_as<Outcome::Continue>(p), nullptr);
}

TEST(Handshake, CorrectPinClearsLockAndCounter) {
  FakeEnv env;
  for (int i = 0; i < 4; ++i)
    wrong_pin_attempt(env);
  HostHandshake hs(quic_config());
  Exchange ex = run_exchange(hs, env, pin_hello(), secret_of(kPinW));
  ASSERT_NE(outcome_as<Outcome::Authenticated>(ex.last()), nullptr);
  EXPECT_EQ(env.lock, (Lockout{0, 0}));
  Outcome next = wrong_pin_attempt(env);
  EXPECT_EQ(result_at(next, 0), (Result{2, 4, 0}));
}

TEST(Handshake, LockoutArithmeticSaturates) {
  struct Case {
    const char* name;
    Lockout before;
    std::uint64_t now;
    Lockout after;
  };
  const Case cases[] = {
      {"counter stays at its maximum", {kMaxU32, 0}, 1000, {kMaxU32, 1000 + 3600}},
      {"end of time", {4, 0}, kMaxU64 - 10, {5, kMaxU64}},
      {"huge shift is capped", {40, 0}, 1000, {41, 1000 + 3600}},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    env.lock = c.before;
    env.clock = c.now;
    HostHandshake hs(quic_config());
    Outcome out = handshake_step(hs, pin_hello(), env);
    EXPECT_NE(outcome_as<Outcome::Continue>(out), nullptr) << c.name;
    EXPECT_EQ(env.lock, c.after) << c.name;
  }
}

TEST(Handshake, LockLengthNeverWrapsForLargeBases) {
  FakeEnv env;
  env.lock = {40, 0};
  HandshakeConfig config = quic_config();
  config.lockout_policy = {std::uint64_t{1} << 40, kMaxU64, 5};
  HostHandshake hs(std::move(config));
  handshake_step(hs, pin_hello(), env);
  EXPECT_EQ(env.lock.locked_until, kMaxU64);
}

TEST(Handshake, PersistFailures) {
  // Saving the counted attempt fails: Bye 5, and the counter stays raised.
  FakeEnv env;
  env.fail_persist = true;
  HostHandshake hs(quic_config());
  Outcome out = handshake_step(hs, pin_hello(), env);
  EXPECT_EQ(bye_reason(out), 5);
  EXPECT_EQ(error_of(out), R"(Storage("disk full"))");
  EXPECT_EQ(env.lock.failures, 1u);
  env.fail_persist = false;
  Outcome next = wrong_pin_attempt(env);
  EXPECT_EQ(result_at(next, 0), (Result{2, 3, 0})) << "counts on from the raised counter";

  // Saving the successful result fails: Bye 5, the clear stays in memory.
  FakeEnv ok;
  ok.lock = {2, 0};
  HostHandshake good(quic_config());
  Outcome first = handshake_step(good, pin_hello(), ok);
  auto* cont = outcome_as<Outcome::Continue>(first);
  ASSERT_NE(cont, nullptr);
  const base::Bytes host_message = *reply_as<proto::AuthMessage>(cont->replies, 1)->spake();
  SpakeStart viewer = spake_start(false, 1, secret_of(kPinW).view(), test_binding());
  handshake_step(good, spake_message(viewer.message), ok);
  auto keys = spake_finish(std::move(viewer.state), host_message);
  ASSERT_TRUE(keys.has_value());
  ok.fail_persist = true;
  Outcome last = handshake_step(good, confirm_message(keys->own_tag.view()), ok);
  EXPECT_EQ(bye_reason(last), 5);
  EXPECT_EQ(error_of(last), R"(Storage("disk full"))");
  EXPECT_EQ(ok.lock, (Lockout{0, 0}));
  EXPECT_EQ(ok.saved_lockout, (Lockout{3, 0})) << "only the counted attempt reached storage";
}

TEST(Handshake, SupportCodePath) {
  FakeEnv env;
  HostHandshake hs(support_config());
  Exchange ex = run_exchange(hs, env, hello(SessionKind::Support, {3}), secret_of(kSupportW));
  ASSERT_TRUE(ex.ack.has_value());
  EXPECT_EQ(ex.ack->auth_method, AuthMethod::SupportCode);
  EXPECT_EQ(ex.ack->pin_salt, base::Bytes(16, 0x02));
  EXPECT_TRUE(ex.ack->argon2.has_value());
  auto* support = outcome_as<Outcome::SupportAuthenticated>(ex.last());
  ASSERT_NE(support, nullptr) << error_of(ex.last());
  EXPECT_EQ(support->method, AuthMethod::SupportCode);
  EXPECT_TRUE(ex.last().take_replies().empty());
  EXPECT_EQ(env.persist_calls, 0);
  EXPECT_EQ(hs.state_name(), HostHandshake::StateName::Established);
  Outcome next = handshake_step(hs, envelope_of(proto::Ping{}), env);
  EXPECT_EQ(error_of(next), R"(Protocol("unexpected message 17"))");
}

TEST(Handshake, WrongTagAndMalformedExchange) {
  FakeEnv env;
  HostHandshake hs(quic_config());
  Outcome first = handshake_step(hs, pin_hello(), env);
  ASSERT_NE(outcome_as<Outcome::Continue>(first), nullptr);
  Outcome bad = handshake_step(hs, spake_message(base::Bytes(32, 1)), env);
  EXPECT_EQ(bye_reason(bad), 4);
  EXPECT_EQ(error_of(bad), R"(Protocol("malformed SPAKE2 message"))");

  // A tag of the wrong length is a wrong tag, answered without a Bye.
  HostHandshake hs2(quic_config());
  handshake_step(hs2, pin_hello(), env);
  SpakeStart viewer = spake_start(false, 1, secret_of(kPinW).view(), test_binding());
  handshake_step(hs2, spake_message(viewer.message), env);
  Outcome wrong = handshake_step(hs2, confirm_message(base::Bytes(31, 0)), env);
  EXPECT_EQ(result_at(wrong, 0), (Result{2, 3, 0}));
  EXPECT_EQ(outcome_as<Outcome::Fail>(wrong)->replies.size(), 1u);
}

// A pairing viewer's wrong tag says nothing of the PIN lock-out, even while
// the PIN is locked: its reply carries no seconds and no attempts.
TEST(Handshake, WrongPairingTagReportsNoPinLockout) {
  FakeEnv env;
  env.lock = {5, env.clock + 30};
  env.list.items.push_back(stored_pairing(0x09, kViewerId, 0x99));
  HostHandshake hs(quic_config());
  Exchange ex = run_exchange(
      hs, env, hello(SessionKind::SameAccount, {1, 2}, kViewerId, base::Bytes(16, 0x09)),
      secret_of(0x98));
  ASSERT_TRUE(ex.ack.has_value());
  EXPECT_EQ(ex.ack->auth_method, AuthMethod::Pairing);
  EXPECT_EQ(result_at(ex.last(), 0), (Result{2, 0, 0}));
  EXPECT_EQ(error_of(ex.last()), "BadSecret { method: Pairing, remaining: 0, lockout_secs: 0 }");
  EXPECT_EQ(env.lock, (Lockout{5, env.clock + 30})) << "nothing counted against the PIN";
}

// A lock longer than 32 bits of seconds is reported as 4294967295, never
// wrapped to a short or zero wait.
TEST(Handshake, RetryAfterIsClampedTo32Bits) {
  FakeEnv env;
  env.lock = {5, env.clock + (std::uint64_t{1} << 40)};
  HostHandshake hs(quic_config());
  Outcome out = handshake_step(hs, pin_hello(), env);
  EXPECT_EQ(error_of(out), "LockedOut { retry_after: 4294967295 }");
  auto* f = outcome_as<Outcome::Fail>(out);
  ASSERT_NE(f, nullptr);
  const auto* ack = reply_as<proto::HelloAck>(f->replies, 0);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->lockout_seconds, 4294967295u);
  EXPECT_EQ(result_at(out, 1), (Result{3, 0, 4294967295u}));
}

// A refused Hello still gets the host's own texts in its HelloAck, as a
// viewer shows them with the refusal.
TEST(Handshake, RefusalHelloAckCarriesTheHostTexts) {
  struct Case {
    const char* name;
    HandshakeConfig config;
    proto::Envelope first;
    std::int32_t status;
  };
  FakeEnv locked_env;
  Case cases[] = {
      {"not allowed", quic_config(), hello(SessionKind::Support, {3}), 5},
      {"other device", quic_config(), hello(SessionKind::SameAccount, {1}, "someone-else"), 5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    HostHandshake hs(std::move(c.config));
    Outcome out = handshake_step(hs, std::move(c.first), env);
    auto* f = outcome_as<Outcome::Fail>(out);
    ASSERT_NE(f, nullptr) << error_of(out);
    const auto* ack = reply_as<proto::HelloAck>(f->replies, 0);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->protocol_version, 1u);
    EXPECT_EQ(ack->host_device_id, "host-device");
    EXPECT_EQ(ack->host_display_name, "Host PC");
    EXPECT_EQ(ack->host_version, "0.1.0");
    EXPECT_EQ(ack->auth_method, 0);
    EXPECT_EQ(result_at(out, 1), (Result{c.status, 0, 0}));
  }
  // The lock-out refusal too.
  locked_env.lock = {5, locked_env.clock + 30};
  HostHandshake hs(quic_config());
  Outcome out = handshake_step(hs, pin_hello(), locked_env);
  auto* f = outcome_as<Outcome::Fail>(out);
  ASSERT_NE(f, nullptr);
  const auto* ack = reply_as<proto::HelloAck>(f->replies, 0);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->host_device_id, "host-device");
  EXPECT_EQ(ack->host_display_name, "Host PC");
  EXPECT_EQ(ack->host_version, "0.1.0");
}

// Every kind of viewer message in every state gets the reply the state allows.
TEST(Handshake, EveryMessageInEveryState) {
  using State = HostHandshake::StateName;
  enum class Reply { Continue, Bye4Unexpected, Bye4Finished, BadTag };
  struct Message {
    const char* name;
    int position;  // -1: no member
    proto::Envelope (*make)(const base::Bytes& viewer_spake);
  };
  const Message messages[] = {
      {"no member", -1, [](const base::Bytes&) { return proto::Envelope{}; }},
      {"hello", 0, [](const base::Bytes&) { return hello(SessionKind::Support, {3}); }},
      {"hello ack", 1, [](const base::Bytes&) { return envelope_of(proto::HelloAck{}); }},
      {"spake", 2, [](const base::Bytes& m) { return spake_message(m); }},
      {"confirm", 2, [](const base::Bytes&) { return confirm_message(base::Bytes(32, 9)); }},
      {"pairing request", 2,
       [](const base::Bytes&) {
         proto::AuthMessage m;
         m.step = proto::PairingRequest{"x"};
         return envelope_of(std::move(m));
       }},
      {"empty auth message", 2,
       [](const base::Bytes&) { return envelope_of(proto::AuthMessage{}); }},
      {"auth result", 3, [](const base::Bytes&) { return envelope_of(proto::AuthResult{}); }},
      {"key event", 11, [](const base::Bytes&) { return envelope_of(proto::KeyEvent{}); }},
      {"ping", 17, [](const base::Bytes&) { return envelope_of(proto::Ping{}); }},
      {"bye", 20, [](const base::Bytes&) { return envelope_of(proto::Bye{}); }},
  };
  const State states[] = {State::AwaitHello, State::AwaitSpake, State::AwaitConfirm,
                          State::Established, State::Finished};

  for (const State state : states) {
    for (const Message& m : messages) {
      FakeEnv env;
      HostHandshake hs(support_config());
      SpakeStart viewer = spake_start(false, 3, secret_of(kSupportW).view(), test_binding());
      const base::Bytes viewer_spake = base::to_bytes(viewer.message);
      // Drive the handshake into `state`.
      if (state != State::AwaitHello) {
        Outcome o = handshake_step(hs, hello(SessionKind::Support, {3}), env);
        const auto host_message =
            *reply_as<proto::AuthMessage>(outcome_as<Outcome::Continue>(o)->replies, 1)->spake();
        if (state == State::Finished) {
          handshake_step(hs, proto::Envelope{}, env);
        } else if (state != State::AwaitSpake) {
          handshake_step(hs, spake_message(viewer_spake), env);
          if (state == State::Established) {
            auto keys = spake_finish(std::move(viewer.state), host_message);
            handshake_step(hs, confirm_message(keys->own_tag.view()), env);
          }
        }
      }
      ASSERT_EQ(hs.state_name(), state) << m.name;

      Reply want = Reply::Bye4Unexpected;
      if (state == State::Finished) want = Reply::Bye4Finished;
      if (state == State::AwaitHello && std::string(m.name) == "hello") want = Reply::Continue;
      if (state == State::AwaitSpake && std::string(m.name) == "spake") want = Reply::Continue;
      if (state == State::AwaitConfirm && std::string(m.name) == "confirm") want = Reply::BadTag;

      Outcome out = handshake_step(hs, m.make(viewer_spake), env);
      const std::string where =
          std::string(m.name) + " in state " + std::to_string(static_cast<int>(state));
      switch (want) {
        case Reply::Continue:
          EXPECT_NE(outcome_as<Outcome::Continue>(out), nullptr) << where;
          break;
        case Reply::BadTag:
          EXPECT_EQ(result_at(out, 0), (Result{2, 0, 0})) << where;
          EXPECT_EQ(error_of(out),
                    "BadSecret { method: SupportCode, remaining: 0, lockout_secs: 0 }");
          break;
        case Reply::Bye4Finished:
          EXPECT_EQ(bye_reason(out), 4) << where;
          EXPECT_EQ(error_of(out), R"(Protocol("handshake already finished"))") << where;
          break;
        case Reply::Bye4Unexpected:
          EXPECT_EQ(bye_reason(out), 4) << where;
          EXPECT_EQ(error_of(out),
                    "Protocol(\"unexpected message " +
                        (m.position < 0 ? std::string("(none)") : std::to_string(m.position)) +
                        "\")")
              << where;
          break;
      }
      if (want != Reply::Continue) {
        EXPECT_EQ(hs.state_name(), State::Finished) << where;
      }
      EXPECT_EQ(env.persist_calls, 0) << where;
    }
  }
}

TEST(Handshake, AfterAuthenticationEveryStepIsFinished) {
  FakeEnv env;
  HostHandshake hs(quic_config());
  Exchange ex = run_exchange(hs, env, pin_hello(), secret_of(kPinW));
  ASSERT_NE(outcome_as<Outcome::Authenticated>(ex.last()), nullptr);
  Outcome next = handshake_step(hs, pin_hello(), env);
  EXPECT_EQ(error_of(next), R"(Protocol("handshake already finished"))");
}

TEST(AuthErrorDebug, Forms) {
  struct Case {
    AuthError error;
    const char* want;
  };
  const Case cases[] = {
      {AuthError::bad_secret(AuthMethod::Pin, 4, 0),
       "BadSecret { method: Pin, remaining: 4, lockout_secs: 0 }"},
      {AuthError::bad_secret(AuthMethod::Pairing, 0, 7),
       "BadSecret { method: Pairing, remaining: 0, lockout_secs: 7 }"},
      {AuthError::locked_out(30), "LockedOut { retry_after: 30 }"},
      {AuthError::consent_denied(), "ConsentDenied"},
      {AuthError::not_allowed(), "NotAllowed"},
      {AuthError::protocol("session kind missing"), R"(Protocol("session kind missing"))"},
      {AuthError::storage("a \"b\" \\ c\nd\x01"), R"(Storage("a \"b\" \\ c\nd\u{1}"))"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(auth_error_debug(c.error), c.want);
  EXPECT_EQ(auth_method_debug(0), "Unspecified");
  EXPECT_EQ(auth_method_debug(3), "SupportCode");
}

// grant_pairing ---------------------------------------------------------------

struct Grant {
  base::Bytes id;
  base::Bytes key;
};

Grant grant_of(const proto::Envelope& e) {
  const auto* auth = std::get_if<proto::AuthMessage>(&e.msg);
  const auto* g = auth != nullptr ? auth->pairing_grant() : nullptr;
  if (g == nullptr) return {{0xde, 0xad}, {}};  // marks "not a grant at all"
  return {g->pairing_id, base::to_bytes(g->pairing_key.view())};
}

TEST(GrantPairing, RefusedWithoutPinSessionOrDevice) {
  struct Case {
    const char* name;
    std::int32_t method;
    const char* device;
  };
  const Case cases[] = {
      {"pairing session", AuthMethod::Pairing, kViewerId},
      {"support session", AuthMethod::SupportCode, kViewerId},
      {"no device id", AuthMethod::Pin, ""},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    const Grant g = grant_of(grant_pairing(c.method, c.device, "label", env).reply);
    EXPECT_TRUE(g.id.empty() && g.key.empty()) << c.name;
    EXPECT_TRUE(env.list.items.empty()) << c.name;
    EXPECT_EQ(env.persist_calls, 0) << c.name;
  }
}

TEST(GrantPairing, GrantsAndReplaces) {
  FakeEnv env;
  const Grant first =
      grant_of(grant_pairing(AuthMethod::Pin, kViewerId, "Laptop\u202e", env).reply);
  ASSERT_EQ(first.id.size(), 16u);
  ASSERT_EQ(first.key.size(), 32u);
  ASSERT_TRUE(env.saved_pairings.has_value());
  ASSERT_EQ(env.saved_pairings->items.size(), 1u);
  EXPECT_EQ(env.saved_pairings->items[0].label, "Laptop");
  EXPECT_EQ(env.saved_pairings->items[0].created, env.clock);

  const Grant second = grant_of(grant_pairing(AuthMethod::Pin, kViewerId, "Laptop", env).reply);
  EXPECT_NE(second.id, first.id);
  ASSERT_EQ(env.list.items.size(), 1u);
  EXPECT_EQ(base::to_bytes(env.list.items[0].id), second.id);

  // The granted key authenticates a later pairing session.
  HostHandshake hs(quic_config());
  base::ByteArray<32> key;
  std::copy(second.key.begin(), second.key.end(), key.begin());
  Exchange ex = run_exchange(hs, env, hello(SessionKind::SameAccount, {2}, kViewerId, second.id),
                             base::SecretArray<32>(key));
  EXPECT_NE(outcome_as<Outcome::Authenticated>(ex.last()), nullptr) << error_of(ex.last());
}

TEST(GrantPairing, FailedSaveRestoresTheListAsItWas) {
  FakeEnv env;
  // The device's earlier pairing plus 31 others: the grant would remove the
  // former and, with a full list of others, evict the least recently used.
  env.list.items.push_back(stored_pairing(0xaa, kViewerId, 0x01));
  for (std::uint8_t i = 0; i < 32; ++i) {
    env.list.items.push_back(stored_pairing(i, "other-" + std::to_string(i), i));
  }
  const Pairings before = env.list.clone();
  env.fail_persist = true;

  const GrantedPairing granted = grant_pairing(AuthMethod::Pin, kViewerId, "label", env);
  const Grant g = grant_of(granted.reply);
  EXPECT_TRUE(g.id.empty() && g.key.empty());
  EXPECT_TRUE(granted.save_error.has_value());
  EXPECT_EQ(env.persist_calls, 1);
  EXPECT_EQ(env.list, before);
}

}  // namespace
}  // namespace zentra::session
