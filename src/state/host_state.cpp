#include "state/host_state.hpp"

#include "base/json_record.hpp"
#include "platform/file_io.hpp"

namespace zentra::base {

using session::KdfParams;
using session::Lockout;
using session::Pairing;
using session::Pairings;
using session::PinVerifier;
using state::HostState;
using state::Registration;

template <>
struct JsonRecordOf<KdfParams> {
  static const JsonRecord& get() {
    static constexpr JsonField kFields[] = {
        json_field<&KdfParams::memory_kib>("memory_kib"),
        json_field<&KdfParams::iterations>("iterations"),
        json_field<&KdfParams::parallelism>("parallelism"),
    };
    static constexpr JsonRecord kRecord{"KdfParams", kFields};
    return kRecord;
  }
};

template <>
struct JsonRecordOf<PinVerifier> {
  static const JsonRecord& get() {
    static constexpr JsonField kFields[] = {
        json_field<&PinVerifier::salt>("salt"),
        json_field<&PinVerifier::params>("params"),
        json_field<&PinVerifier::w>("w"),
    };
    static constexpr JsonRecord kRecord{"PinVerifier", kFields};
    return kRecord;
  }
};

template <>
struct JsonRecordOf<Lockout> {
  static const JsonRecord& get() {
    static constexpr JsonField kFields[] = {
        json_field<&Lockout::failures>("failures"),
        json_field<&Lockout::locked_until>("locked_until"),
    };
    static constexpr JsonRecord kRecord{"Lockout", kFields};
    return kRecord;
  }
};

template <>
struct JsonRecordOf<Pairing> {
  static const JsonRecord& get() {
    static constexpr JsonField kFields[] = {
        json_field<&Pairing::id>("id"),
        json_field<&Pairing::key>("key"),
        json_field<&Pairing::viewer_device_id>("viewer_device_id"),
        json_field<&Pairing::label>("label"),
        json_field<&Pairing::created>("created"),
        json_field<&Pairing::last_used>("last_used"),
    };
    static constexpr JsonRecord kRecord{"Pairing", kFields};
    return kRecord;
  }
};

template <>
struct JsonRecordOf<Pairings> {
  static const JsonRecord& get() {
    static constexpr JsonField kFields[] = {json_field<&Pairings::items>("items")};
    static constexpr JsonRecord kRecord{"Pairings", kFields};
    return kRecord;
  }
};

template <>
struct JsonRecordOf<Registration> {
  static const JsonRecord& get() {
    static constexpr JsonField kFields[] = {
        json_field<&Registration::server_url>("server_url"),
        json_field<&Registration::device_id>("device_id"),
        json_field<&Registration::user_sub>("user_sub"),
        json_field<&Registration::name>("name"),
        json_field<&Registration::device_token>("device_token"),
        json_field<&Registration::roster_key>("roster_key"),
        json_field<&Registration::roster_key_id>("roster_key_id"),
    };
    static constexpr JsonRecord kRecord{"Registration", kFields};
    return kRecord;
  }
};

template <>
struct JsonRecordOf<HostState> {
  static const JsonRecord& get() {
    static constexpr JsonField kFields[] = {
        json_field<&HostState::version>("version"),
        json_field<&HostState::device_seed>("device_seed", JsonPresence::KeyedOptional),
        json_field<&HostState::registration>("registration", JsonPresence::KeyedOptional),
        json_field<&HostState::pin>("pin", JsonPresence::KeyedOptional),
        json_field<&HostState::lockout>("lockout"),
        json_field<&HostState::pairings>("pairings"),
        json_field<&HostState::lan_direct>("lan_direct"),
    };
    static constexpr JsonRecord kRecord{"HostState", kFields};
    return kRecord;
  }
};

}  // namespace zentra::base

namespace zentra::state {

using platform::IoError;

base::SecretBytes host_state_json(const HostState& state) {
  base::JsonWriter writer;
  base::write_json(writer, state);
  return writer.take();
}

std::expected<HostState, base::JsonError> parse_host_state(std::string_view text) {
  return base::parse_json<HostState>(text);
}

std::filesystem::path host_state_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary.replace_extension("tmp");
  return temporary;
}

std::expected<HostState, IoError> read_host_state(const std::filesystem::path& path,
                                                  StateProtector& protector) {
  auto stored = platform::read_file(path, kMaxHostStateFileSize);
  if (!stored) {
    if (stored.error().kind() == platform::IoErrorKind::NotFound) return HostState{};
    if (stored.error().kind() == platform::IoErrorKind::InvalidData) {
      return std::unexpected(IoError::invalid_data("host state: " + stored.error().message()));
    }
    return std::unexpected(stored.error());
  }
  std::optional<std::expected<HostState, base::JsonError>> parsed;
  {
    auto plaintext = protector.unprotect(*stored);
    if (!plaintext) return std::unexpected(plaintext.error());
    parsed = parse_host_state(plaintext->chars());
  }  // the plaintext is wiped here, whatever the outcome
  if (!*parsed) {
    return std::unexpected(IoError::invalid_data("host state: " + parsed->error().message()));
  }
  // Judged only once the whole text has been read.
  if ((*parsed)->version != kHostStateVersion) {
    return std::unexpected(IoError::invalid_data("unsupported host state version " +
                                                 std::to_string((*parsed)->version)));
  }
  return std::move(**parsed);
}

std::expected<void, IoError> save_host_state(const std::filesystem::path& path,
                                             StateProtector& protector, const HostState& state) {
  std::expected<base::Bytes, IoError> protected_bytes = [&] {
    // The plaintext is wiped when this scope ends, whether protecting worked or not.
    const base::SecretBytes json = host_state_json(state);
    return protector.protect(json.view());
  }();
  if (!protected_bytes) return std::unexpected(protected_bytes.error());
  return platform::replace_file(path, host_state_temp_path(path), *protected_bytes);
}

}  // namespace zentra::state
