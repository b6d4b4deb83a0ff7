/*
 * Implements the step accessors and the deep copies of the message types. A clone_value overload
 * is chosen per variant member: PairingGrant clones its secret key explicitly, and AuthMessage
 * walks its step variant so that a grant inside is cloned the same way. The template copies every
 * other member by value, and clone_msg dispatches onto these overloads through std::visit.
 */
#include "proto/messages.hpp"

#include <type_traits>

namespace zentra::proto {
namespace {

PairingGrant clone_value(const PairingGrant& grant) {
  return PairingGrant{grant.pairing_id, grant.pairing_key.clone()};
}

// Each step is cloned on its own because a PairingGrant alternative makes the variant move-only.
AuthMessage clone_value(const AuthMessage& message) {
  AuthMessage copy;
  std::visit(
      [&](const auto& step) {
        using S = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<S, PairingGrant>) {
          copy.step = clone_value(step);
        } else {
          copy.step = step;
        }
      },
      message.step);
  return copy;
}

// The non-template overloads win for PairingGrant and AuthMessage; monostate and every other
// member are copied here.
template <class T>
T clone_value(const T& value) {
  return value;
}

// Null when `step` holds another alternative or none.
template <class T, class V>
const T* step_if(const V& step) {
  return std::get_if<T>(&step);
}

}  // namespace

const base::Bytes* AuthMessage::spake() const {
  const Spake* s = step_if<Spake>(step);
  return s ? &s->value : nullptr;
}

const base::Bytes* AuthMessage::confirm() const {
  const Confirm* c = step_if<Confirm>(step);
  return c ? &c->value : nullptr;
}

const PairingRequest* AuthMessage::pairing_request() const {
  return step_if<PairingRequest>(step);
}

const PairingGrant* AuthMessage::pairing_grant() const {
  return step_if<PairingGrant>(step);
}

Msg clone_msg(const Msg& msg) {
  return std::visit([](const auto& member) -> Msg { return clone_value(member); }, msg);
}

Envelope clone_envelope(const Envelope& envelope) {
  return Envelope{clone_msg(envelope.msg)};
}

// Display holds no secret, so a plain copy is already deep.
std::vector<Display> clone_displays(const std::vector<Display>& displays) {
  return displays;
}

}  // namespace zentra::proto
