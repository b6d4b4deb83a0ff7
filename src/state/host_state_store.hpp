// The one in-memory owner of the host's persisted record, with what a save
// needs (file path, protector) and the clock the handshake reads. Loaded once
// at start-up and shared behind one mutex (SharedHostState); the setup wizard
// calls its registration and PIN operations, the viewer sessions lend it to
// the handshake as its HandshakeEnv. Every change is saved before the
// operation returns; a failed save keeps the change in memory (the next
// successful save writes it) and leaves the previous file intact.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/ed25519.hpp"
#include "platform/io_error.hpp"
#include "session/handshake_env.hpp"
#include "session/pin.hpp"
#include "state/host_state.hpp"
#include "state/state_protector.hpp"

namespace zentra::state {

// Whole Unix seconds; 0 before 1970.
using UnixClock = std::function<std::uint64_t()>;
std::uint64_t unix_now_secs();

// The proof of a device registration: the public key and the signature over
// "zentra/device-register/v1\n{nonce}\n{user_sub}\n{kind}\n{public key}", both in
// padded standard base64.
struct RegistrationProof {
  std::string public_key;
  std::string signature;
};

inline constexpr std::string_view kRegistrationProofLabel = "zentra/device-register/v1";

// The error of set_pin: the PIN was refused (its own text), or the save failed.
class SetPinError {
 public:
  static SetPinError pin(session::PinError error) { return SetPinError(std::move(error)); }
  static SetPinError save(platform::IoError error) { return SetPinError(std::move(error)); }

  bool is_pin() const { return std::holds_alternative<session::PinError>(error_); }
  const session::PinError* pin_error() const { return std::get_if<session::PinError>(&error_); }
  const platform::IoError* save_error() const { return std::get_if<platform::IoError>(&error_); }
  std::string message() const;

 private:
  explicit SetPinError(std::variant<session::PinError, platform::IoError> error)
      : error_(std::move(error)) {}

  std::variant<session::PinError, platform::IoError> error_;
};

// The one owner of the record in memory. Its fields are private: readers
// see the record through state(), and each change is one operation that
// saves before it returns.
class HostStateStore final : public session::HandshakeEnv {
 public:
  HostStateStore(HostState state, std::filesystem::path path,
                 std::unique_ptr<StateProtector> protector, UnixClock clock);
  HostStateStore(HostStateStore&&) = default;
  HostStateStore& operator=(HostStateStore&&) = default;

  // The record as it is in memory.
  const HostState& state() const { return state_; }

  // Saves the whole record.
  std::expected<void, platform::IoError> save();

  // The device's signing key; on first use a random seed is drawn, stored
  // and saved. If that save fails the seed stays in memory and the error is
  // returned.
  std::expected<crypto::Ed25519SigningKey, platform::IoError> device_signing_key();

  // The proof of a registration of this device, signed with its key.
  std::expected<RegistrationProof, platform::IoError> sign_device_registration(
      std::string_view nonce, std::string_view user_sub, std::string_view kind);

  // Stores a registration. One for another account (another `user_sub`)
  // first drops the PIN, the pairings and the lock-out.
  std::expected<void, platform::IoError> set_registration(Registration registration);

  // Replaces the PIN verifier, forgets every pairing and clears the
  // lock-out. A refused PIN changes nothing. Derives the verifier (Argon2id,
  // a third of a second of CPU): not for a runtime worker, which derives on
  // the blocking lane and stores the result with set_pin_verifier.
  std::expected<void, SetPinError> set_pin(std::string_view pin);

  // set_pin with a verifier derived beforehand; only its save can fail.
  std::expected<void, SetPinError> set_pin_verifier(session::PinVerifier verifier);

  // Unregisters: registration, PIN, pairings, lock-out and device seed are
  // gone; `version` and `lan_direct` stay.
  std::expected<void, platform::IoError> clear_registration();

  // Turns direct LAN access on or off.
  std::expected<void, platform::IoError> set_lan_direct(bool enabled);

  // HandshakeEnv: the clock, the stored lock-out and pairings, and a save
  // whose failure comes back as the I/O error's text.
  std::uint64_t now() override { return clock_(); }
  session::Lockout& lockout() override { return state_.lockout; }
  session::Pairings& pairings() override { return state_.pairings; }
  std::expected<void, base::TextError> persist() override;

 private:
  HostState state_;
  std::filesystem::path path_;
  std::unique_ptr<StateProtector> protector_;
  UnixClock clock_;
};

// Reads the record (a new one when there is no file; nothing is written) and
// makes the store with the system clock.
std::expected<HostStateStore, platform::IoError> load_host_state(
    const std::filesystem::path& path, std::unique_ptr<StateProtector> protector);

}  // namespace zentra::state
