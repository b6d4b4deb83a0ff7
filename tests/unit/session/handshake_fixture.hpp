// Test fixture for the host handshake: an in-memory HandshakeEnv that records
// what each save stored, and a viewer that plays side A of the key exchange.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "proto/messages.hpp"
#include "session/handshake.hpp"

namespace zentra::session::testing {

inline constexpr char kStorageFailure[] = "disk full";

class FakeEnv : public HandshakeEnv {
 public:
  std::uint64_t clock = 1'700'000'000;
  Lockout lock;
  Pairings list;
  bool fail_persist = false;
  int persist_calls = 0;
  // What the last successful save stored.
  std::optional<Lockout> saved_lockout;
  std::optional<Pairings> saved_pairings;

  std::uint64_t now() override { return clock; }
  Lockout& lockout() override { return lock; }
  Pairings& pairings() override { return list; }
  std::expected<void, base::TextError> persist() override {
    ++persist_calls;
    if (fail_persist) return std::unexpected(base::TextError(kStorageFailure));
    saved_lockout = lock;
    saved_pairings = list.clone();
    return {};
  }
};

inline base::SecretArray<32> secret_of(std::uint8_t value) {
  base::ByteArray<32> bytes;
  bytes.fill(value);
  return base::SecretArray<32>(bytes);
}

inline PinVerifier verifier_of(std::uint8_t w, std::uint8_t salt) {
  PinVerifier v;
  v.salt.fill(salt);
  v.params = kDefaultKdfParams;
  v.w = secret_of(w);
  return v;
}

inline constexpr std::uint8_t kPinW = 0x50;
inline constexpr std::uint8_t kSupportW = 0x60;
inline constexpr char kViewerId[] = "viewer-device";

inline ChannelBinding test_binding() {
  ChannelBinding b;
  b.fill(0x42);
  return b;
}

// A QUIC-like configuration: the connection belongs to kViewerId, PIN set.
inline HandshakeConfig quic_config() {
  HandshakeConfig c;
  c.host_device_id = "host-device";
  c.host_display_name = "Host PC";
  c.host_version = std::string(kHandshakeHostVersion);
  c.expected_viewer_device_id = kViewerId;
  c.pin_verifier = verifier_of(kPinW, 0x01);
  c.binding = test_binding();
  c.lockout_policy = kViewerLockoutPolicy;
  return c;
}

inline HandshakeConfig support_config() {
  HandshakeConfig c = quic_config();
  c.support_verifier = verifier_of(kSupportW, 0x02);
  return c;
}

inline proto::Envelope envelope_of(proto::Msg msg) {
  return proto::Envelope{std::move(msg)};
}

inline proto::Envelope hello(std::int32_t kind, std::vector<std::int32_t> methods,
                             std::string device_id = kViewerId, base::Bytes pairing_id = {}) {
  proto::Hello h;
  h.protocol_version = kProtocolVersion;
  h.kind = kind;
  h.viewer_device_id = std::move(device_id);
  h.viewer_display_name = "Viewer";
  h.client_version = "1.2.3";
  h.auth_methods = std::move(methods);
  h.pairing_id = std::move(pairing_id);
  return envelope_of(std::move(h));
}

inline proto::Envelope pin_hello() {
  return hello(proto::SessionKind::SameAccount, {1});
}

inline proto::Envelope spake_message(base::ByteView bytes) {
  proto::AuthMessage m;
  m.step = proto::AuthMessage::Spake{base::to_bytes(bytes)};
  return envelope_of(std::move(m));
}

inline proto::Envelope confirm_message(base::ByteView bytes) {
  proto::AuthMessage m;
  m.step = proto::AuthMessage::Confirm{base::to_bytes(bytes)};
  return envelope_of(std::move(m));
}

template <class T>
const T* reply_as(const std::vector<proto::Envelope>& replies, std::size_t i) {
  if (i >= replies.size()) return nullptr;
  return std::get_if<T>(&replies[i].msg);
}

template <class T>
T* outcome_as(HandshakeOutcome& outcome) {
  return std::get_if<T>(&outcome.value);
}

// The outcomes and messages of one whole exchange driven by a side-A viewer.
struct Exchange {
  std::vector<HandshakeOutcome> outcomes;
  std::optional<proto::HelloAck> ack;
  std::optional<SpakeKeys> viewer_keys;

  HandshakeOutcome& last() { return outcomes.back(); }
};

// Runs Hello, the viewer's key-exchange message and its tag (made with
// `viewer_password`), stopping at the first outcome that is not Continue.
inline Exchange run_exchange(HostHandshake& handshake, FakeEnv& env, proto::Envelope first,
                             const base::SecretArray<32>& viewer_password) {
  Exchange ex;
  ex.outcomes.push_back(handshake_step(handshake, std::move(first), env));
  auto* cont = outcome_as<HandshakeOutcome::Continue>(ex.outcomes.back());
  if (cont == nullptr) return ex;
  ex.ack = *reply_as<proto::HelloAck>(cont->replies, 0);
  const auto& host_message = *reply_as<proto::AuthMessage>(cont->replies, 1)->spake();
  SpakeStart viewer = spake_start(false, static_cast<std::uint8_t>(ex.ack->auth_method),
                                  viewer_password.view(), handshake.config().binding);
  ex.outcomes.push_back(handshake_step(handshake, spake_message(viewer.message), env));
  cont = outcome_as<HandshakeOutcome::Continue>(ex.outcomes.back());
  if (cont == nullptr) return ex;
  auto keys = spake_finish(std::move(viewer.state), host_message);
  if (!keys) return ex;
  ex.viewer_keys = std::move(*keys);
  ex.outcomes.push_back(
      handshake_step(handshake, confirm_message(ex.viewer_keys->own_tag.view()), env));
  return ex;
}

}  // namespace zentra::session::testing
