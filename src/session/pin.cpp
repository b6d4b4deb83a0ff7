#include "session/pin.hpp"

#include <argon2.h>

#include <algorithm>
#include <string>

#include "base/random.hpp"

namespace zentra::session {
namespace {

// A strictly ascending or descending run moves by exactly this much per digit.
constexpr int kRunStep = 1;

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

std::expected<void, PinError> check_length_and_digits(std::string_view pin) {
  if (pin.size() < kPinMinLength || pin.size() > kPinMaxLength) {
    return std::unexpected(PinError::length());
  }
  if (!std::ranges::all_of(pin, is_ascii_digit)) return std::unexpected(PinError::non_digit());
  return {};
}

// All digits equal, or a run that rises or falls by one at every step (no
// wrap-around: 9 followed by 0 breaks a rising run).
bool is_weak(std::string_view digits) {
  if (std::ranges::all_of(digits, [&](char c) { return c == digits.front(); })) return true;
  const int step = digits[1] - digits[0];
  if (step != kRunStep && step != -kRunStep) return false;
  for (std::size_t i = 2; i < digits.size(); ++i) {
    if (digits[i] - digits[i - 1] != step) return false;
  }
  return true;
}

bool within(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
  return value >= low && value <= high;
}

}  // namespace

std::string PinError::message() const {
  switch (kind_) {
    case Kind::Length:
      return "PIN must be " + std::to_string(kPinMinLength) + "-" + std::to_string(kPinMaxLength) +
             " digits";
    case Kind::NonDigit:
      return "PIN must contain only the digits 0-9";
    case Kind::Weak:
      return "PIN is too easy to guess";
    case Kind::Kdf:
      return "key derivation failed: " + cause_;
    case Kind::BadParams:
      return "unreasonable key-derivation parameters";
  }
  return {};
}

std::string pin_error_display(const PinError& error) {
  return error.message();
}

std::expected<void, PinError> validate_pin(std::string_view pin) {
  if (auto checked = check_length_and_digits(pin); !checked) return checked;
  if (is_weak(pin)) return std::unexpected(PinError::weak());
  return {};
}

std::expected<PinSecret, PinError> derive_pin_secret(std::string_view pin, base::ByteView salt,
                                                     const KdfParams& params) {
  if (auto checked = check_length_and_digits(pin); !checked) {
    return std::unexpected(checked.error());
  }
  if (!within(params.memory_kib, kMinKdfParams.memory_kib, kMaxKdfParams.memory_kib) ||
      !within(params.iterations, kMinKdfParams.iterations, kMaxKdfParams.iterations) ||
      !within(params.parallelism, kMinKdfParams.parallelism, kMaxKdfParams.parallelism)) {
    return std::unexpected(PinError::bad_params());
  }

  PinSecret out;
  // The context API lets the version be stated rather than taken from the
  // library's default. argon2 does not write through these pointers except
  // `out`, and wipes its working memory itself.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(pin.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(pin.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = params.iterations;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.parallelism;
  ctx.threads = params.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return std::unexpected(PinError::kdf(argon2_error_message(rc)));
  return out;
}

std::expected<PinVerifier, PinError> create_pin_verifier(std::string_view pin) {
  if (auto valid = validate_pin(pin); !valid) return std::unexpected(valid.error());
  PinVerifier verifier;
  base::fill_random(verifier.salt);
  auto w = derive_pin_secret(pin, verifier.salt, kDefaultKdfParams);
  if (!w) return std::unexpected(w.error());
  verifier.params = kDefaultKdfParams;
  verifier.w = std::move(*w);
  return verifier;
}

}  // namespace zentra::session
