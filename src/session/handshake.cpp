#include "session/handshake.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "session/pairing.hpp"

namespace zentra::session {
namespace {

using proto::Envelope;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Lock-out lengths stop doubling after this many locking attempts.
constexpr std::uint64_t kMaxLockoutShift = 32;

using Outcome = HandshakeOutcome;

template <class M>
Envelope envelope(M message) {
  return Envelope{proto::Msg(std::move(message))};
}

Envelope bye(std::int32_t reason) {
  proto::Bye b;
  b.reason = reason;
  return envelope(std::move(b));
}

Envelope auth_result(std::int32_t status, std::uint32_t remaining, std::uint32_t lockout) {
  return envelope(proto::AuthResult{status, remaining, lockout});
}

template <class Step>
Envelope auth_step(Step step) {
  proto::AuthMessage m;
  m.step = std::move(step);
  return envelope(std::move(m));
}

std::vector<Envelope> replies_of(Envelope a) {
  std::vector<Envelope> out;
  out.push_back(std::move(a));
  return out;
}

std::vector<Envelope> replies_of(Envelope a, Envelope b) {
  std::vector<Envelope> out;
  out.push_back(std::move(a));
  out.push_back(std::move(b));
  return out;
}

Outcome fail(std::vector<Envelope> replies, AuthError error) {
  return Outcome{Outcome::Fail{std::move(replies), std::move(error)}};
}

Outcome protocol_fail(std::string text) {
  return fail(replies_of(bye(proto::ByeReason::ProtocolError)),
              AuthError::protocol(std::move(text)));
}

Outcome storage_fail(const base::TextError& error) {
  return fail(replies_of(bye(proto::ByeReason::StorageError)), AuthError::storage(error.message()));
}

// The member's position in Msg counted from 0, or a mark for no member.
Outcome unexpected_message(const Envelope& message) {
  const std::size_t index = message.msg.index();
  const std::string member = index == 0 ? "(none)" : std::to_string(index - 1);
  return protocol_fail("unexpected message " + member);
}

Envelope build_hello_ack(const HandshakeConfig& config, std::int32_t method, base::ByteView salt,
                         const std::optional<KdfParams>& params, std::uint32_t lockout_seconds) {
  proto::HelloAck ack;
  ack.protocol_version = kProtocolVersion;
  ack.host_device_id = config.host_device_id;
  ack.host_display_name = config.host_display_name;
  ack.host_version = config.host_version;
  ack.auth_method = method;
  ack.pin_salt = base::to_bytes(salt);
  if (params) {
    ack.argon2 = proto::Argon2Params{params->memory_kib, params->iterations, params->parallelism};
  }
  ack.lockout_seconds = lockout_seconds;
  return envelope(std::move(ack));
}

Outcome reject_with_result(const HandshakeConfig& config, std::int32_t status, AuthError error,
                           std::uint32_t lockout_seconds) {
  return fail(replies_of(build_hello_ack(config, proto::AuthMethod::Unspecified, {}, std::nullopt,
                                         lockout_seconds),
                         auth_result(status, 0, lockout_seconds)),
              std::move(error));
}

Outcome not_allowed(const HandshakeConfig& config) {
  return reject_with_result(config, proto::AuthStatus::NotAllowed, AuthError::not_allowed(), 0);
}

bool offers(const proto::Hello& hello, std::int32_t method) {
  return std::ranges::find(hello.auth_methods, method) != hello.auth_methods.end();
}

std::uint32_t clamp_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, kMaxU32));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

// base · 2^shift, saturating instead of wrapping so that an unusual base can
// never turn into a short lock.
std::uint64_t saturating_shift(std::uint64_t base, std::uint64_t shift) {
  if (base == 0) return 0;
  if (base > (kMaxU64 >> shift)) return kMaxU64;
  return base << shift;
}

// Seconds left of a lock at time `now`.
std::uint32_t seconds_left(const Lockout& lockout, std::uint64_t now) {
  return lockout.locked_until > now ? clamp_u32(lockout.locked_until - now) : 0;
}

// Counts one PIN attempt against the global lock-out. Either the attempt may go
// ahead with this many attempts left, or the step fails with this outcome.
std::variant<std::uint32_t, Outcome> count_pin_attempt(const HandshakeConfig& config,
                                                       HandshakeEnv& env) {
  const std::uint64_t now = env.now();
  Lockout& lockout = env.lockout();
  if (lockout.locked_until > now) {
    const std::uint32_t retry_after = seconds_left(lockout, now);
    return reject_with_result(config, proto::AuthStatus::LockedOut,
                              AuthError::locked_out(retry_after), retry_after);
  }
  if (lockout.failures != kMaxU32) ++lockout.failures;
  const LockoutPolicy& policy = config.lockout_policy;
  if (lockout.failures >= policy.free_attempts) {
    const std::uint64_t k = lockout.failures - policy.free_attempts;
    const std::uint64_t length = std::min(
        saturating_shift(policy.base_secs, std::min(k, kMaxLockoutShift)), policy.max_secs);
    lockout.locked_until = saturating_add(now, length);
  }
  const std::uint32_t remaining =
      lockout.failures < policy.free_attempts ? policy.free_attempts - lockout.failures : 0;
  if (auto saved = env.persist(); !saved) return storage_fail(saved.error());
  return remaining;
}

}  // namespace

std::vector<proto::Envelope> HandshakeOutcome::take_replies() {
  return std::visit(
      [](auto& v) -> std::vector<proto::Envelope> {
        if constexpr (requires { v.replies; }) {
          return std::move(v.replies);
        } else {
          return {};
        }
      },
      value);
}

HostHandshake::HostHandshake(HandshakeConfig config)
    : config_(std::move(config)), state_(AwaitHello{}) {}

HostHandshake::StateName HostHandshake::state_name() const {
  return static_cast<StateName>(state_.index());
}

HandshakeOutcome handshake_step(HostHandshake& handshake, proto::Envelope message,
                                HandshakeEnv& env) {
  // Every path that does not name a next state leaves the handshake finished.
  HostHandshake::State state =
      std::exchange(handshake.state_, HostHandshake::State(HostHandshake::Finished{}));
  if (std::holds_alternative<HostHandshake::AwaitHello>(state)) {
    return handshake.on_hello(message, env);
  }
  if (auto* spake = std::get_if<HostHandshake::AwaitSpake>(&state)) {
    return handshake.on_spake(std::move(*spake), message);
  }
  if (auto* confirm = std::get_if<HostHandshake::AwaitConfirm>(&state)) {
    return handshake.on_confirm(std::move(*confirm), message, env);
  }
  if (std::holds_alternative<HostHandshake::Established>(state)) {
    return unexpected_message(message);
  }
  return protocol_fail("handshake already finished");
}

HandshakeOutcome HostHandshake::on_hello(proto::Envelope& message, HandshakeEnv& env) {
  const auto* hello = std::get_if<proto::Hello>(&message.msg);
  if (hello == nullptr) return unexpected_message(message);
  if (hello->protocol_version != kProtocolVersion) {
    return protocol_fail("unsupported protocol version " + std::to_string(hello->protocol_version));
  }
  if (config_.expected_viewer_device_id &&
      *config_.expected_viewer_device_id != hello->viewer_device_id) {
    return not_allowed(config_);
  }
  ViewerFacts facts{hello->viewer_device_id,
                    sanitize_display_name(hello->viewer_display_name, kViewerTextLimit),
                    truncate_chars(hello->client_version, kViewerTextLimit), hello->kind};

  std::int32_t method = proto::AuthMethod::Unspecified;
  base::SecretArray<kSpakePasswordSize> password;
  base::Bytes pairing_id;
  const PinVerifier* verifier = nullptr;
  std::uint32_t remaining = 0;

  if (hello->kind == proto::SessionKind::SameAccount) {
    std::optional<PairingKey> key;
    if (offers(*hello, proto::AuthMethod::Pairing) && !hello->pairing_id.empty() &&
        !hello->viewer_device_id.empty()) {
      key = find_pairing(env.pairings(), hello->pairing_id, hello->viewer_device_id);
    }
    if (key) {
      method = proto::AuthMethod::Pairing;
      password = std::move(*key);
      pairing_id = hello->pairing_id;
    } else if (offers(*hello, proto::AuthMethod::Pin) && config_.pin_verifier) {
      auto counted = count_pin_attempt(config_, env);
      if (auto* refused = std::get_if<Outcome>(&counted)) return std::move(*refused);
      remaining = std::get<std::uint32_t>(counted);
      method = proto::AuthMethod::Pin;
      verifier = &*config_.pin_verifier;
    } else {
      return not_allowed(config_);
    }
  } else if (hello->kind == proto::SessionKind::Support) {
    if (!config_.support_verifier || !offers(*hello, proto::AuthMethod::SupportCode)) {
      return not_allowed(config_);
    }
    method = proto::AuthMethod::SupportCode;
    verifier = &*config_.support_verifier;
  } else {
    return protocol_fail("session kind missing");
  }
  if (verifier != nullptr) password = verifier->w.clone();

  SpakeStart start =
      spake_start(true, static_cast<std::uint8_t>(method), password.view(), config_.binding);
  password.wipe();

  std::vector<Envelope> replies;
  replies.push_back(verifier != nullptr
                        ? build_hello_ack(config_, method, verifier->salt, verifier->params, 0)
                        : build_hello_ack(config_, method, {}, std::nullopt, 0));
  replies.push_back(auth_step(proto::AuthMessage::Spake{base::to_bytes(start.message)}));
  state_ = AwaitSpake{std::move(start.state), std::move(pairing_id), std::move(facts), method,
                      remaining};
  return Outcome{Outcome::Continue{std::move(replies)}};
}

HandshakeOutcome HostHandshake::on_spake(AwaitSpake state, proto::Envelope& message) {
  const auto* auth = std::get_if<proto::AuthMessage>(&message.msg);
  const base::Bytes* peer = auth != nullptr ? auth->spake() : nullptr;
  if (peer == nullptr) return unexpected_message(message);
  auto keys = spake_finish(std::move(state.spake), *peer);
  if (!keys) return protocol_fail(keys.error().message());

  auto reply = auth_step(proto::AuthMessage::Confirm{base::to_bytes(keys->own_tag.view())});
  state_ = AwaitConfirm{std::move(state.pairing_id), std::move(state.facts), std::move(*keys),
                        state.method, state.remaining};
  return Outcome{Outcome::Continue{replies_of(std::move(reply))}};
}

HandshakeOutcome HostHandshake::on_confirm(AwaitConfirm state, proto::Envelope& message,
                                           HandshakeEnv& env) {
  const auto* auth = std::get_if<proto::AuthMessage>(&message.msg);
  const base::Bytes* tag = auth != nullptr ? auth->confirm() : nullptr;
  if (tag == nullptr) return unexpected_message(message);

  if (!tags_equal(state.keys, *tag)) {
    const std::uint32_t lockout =
        state.method == proto::AuthMethod::Pin ? seconds_left(env.lockout(), env.now()) : 0;
    return fail(replies_of(auth_result(proto::AuthStatus::Mismatch, state.remaining, lockout)),
                AuthError::bad_secret(state.method, state.remaining, lockout));
  }

  if (state.method == proto::AuthMethod::SupportCode) {
    Outcome::SupportAuthenticated support{state.facts.viewer_device_id,
                                          state.facts.viewer_display_name,
                                          state.facts.client_version, state.method};
    state_ = Established{std::move(state.facts), std::move(state.keys)};
    return Outcome{std::move(support)};
  }

  if (state.method == proto::AuthMethod::Pin) {
    env.lockout() = Lockout{};
  } else {
    touch_pairing(env.pairings(), state.pairing_id, env.now());
  }
  if (auto saved = env.persist(); !saved) return storage_fail(saved.error());

  SessionInfo info{
      std::move(state.facts.viewer_device_id), std::move(state.facts.viewer_display_name),
      std::move(state.facts.client_version),   state.facts.kind,
      std::move(state.keys.session_key),       state.method};
  return Outcome{Outcome::Authenticated{replies_of(auth_result(proto::AuthStatus::Ok, 0, 0)),
                                        std::move(info)}};
}

GrantedPairing grant_pairing(std::int32_t method, std::string_view viewer_device_id,
                             std::string_view label, HandshakeEnv& env) {
  if (method != proto::AuthMethod::Pin || viewer_device_id.empty()) {
    return {auth_step(proto::PairingGrant{}), std::nullopt};
  }
  // Adding replaces the device's earlier pairing and may evict another one;
  // if the save fails, all of that is undone so memory matches what is stored.
  Pairings before = env.pairings().clone();
  const std::uint64_t now = env.now();
  Pairing added = add_pairing(env.pairings(), viewer_device_id, label, now);
  if (auto saved = env.persist(); !saved) {
    env.pairings() = std::move(before);
    return {auth_step(proto::PairingGrant{}), std::move(saved.error())};
  }
  return {
      auth_step(proto::PairingGrant{base::to_bytes(added.id), base::SecretBytes(added.key.view())}),
      std::nullopt};
}

}  // namespace zentra::session
