#include "state/signed_roster.hpp"

#include "base/base64.hpp"
#include "crypto/ed25519.hpp"
#include "platform/file_io.hpp"

namespace zentra::base {

using state::Roster;
using state::RosterEntry;
using state::SignedRoster;

const JsonRecord& JsonRecordOf<SignedRoster>::get() {
  static constexpr JsonField kFields[] = {
      json_field<&SignedRoster::roster>("roster"),
      json_field<&SignedRoster::signature>("signature"),
      json_field<&SignedRoster::key_id>("keyId"),
  };
  static constexpr JsonRecord kRecord{"SignedRoster", kFields};
  return kRecord;
}

const JsonRecord& JsonRecordOf<RosterEntry>::get() {
  static constexpr JsonField kFields[] = {
      json_field<&RosterEntry::id>("id"),
      json_field<&RosterEntry::name>("name"),
      json_field<&RosterEntry::kind>("kind"),
      json_field<&RosterEntry::public_key>("publicKey"),
  };
  static constexpr JsonRecord kRecord{"RosterEntry", kFields};
  return kRecord;
}

const JsonRecord& JsonRecordOf<Roster>::get() {
  static constexpr JsonField kFields[] = {
      json_field<&Roster::v>("v"),
      json_field<&Roster::user_sub>("userSub"),
      json_field<&Roster::iat>("iat"),
      json_field<&Roster::exp>("exp"),
      json_field<&Roster::devices>("devices"),
  };
  static constexpr JsonRecord kRecord{"Roster", kFields};
  return kRecord;
}

}  // namespace zentra::base

namespace zentra::state {

std::string RosterError::message() const {
  switch (kind_) {
    case Kind::InvalidRosterKey:
      return "InvalidRosterKey";
    case Kind::InvalidRosterEncoding:
      return "InvalidRosterEncoding";
    case Kind::BadRosterSignature:
      return "BadRosterSignature";
    case Kind::RosterJson:
      return "RosterJson(" + json_ + ")";
    case Kind::UnsupportedRosterVersion:
      return "UnsupportedRosterVersion(" + std::to_string(version_) + ")";
    case Kind::RosterSubjectMismatch:
      return "RosterSubjectMismatch";
    case Kind::RosterExpired:
      return "RosterExpired";
  }
  return {};
}

std::expected<SignedRoster, base::JsonError> read_signed_roster(std::string_view bytes) {
  return base::parse_json<SignedRoster>(bytes);
}

std::string signed_roster_serialize(const SignedRoster& roster) {
  return base::to_json_text(roster);
}

std::expected<Roster, RosterError> verify_signed_roster(std::string_view roster_key,
                                                        std::string_view expected_user_sub,
                                                        const SignedRoster& signed_roster,
                                                        std::int64_t now) {
  using Kind = RosterError::Kind;
  const auto fail = [](Kind kind) { return std::unexpected(RosterError(kind)); };

  auto key = base::decode_base64(roster_key);
  if (!key || key->size() != crypto::kEd25519PublicKeySize) return fail(Kind::InvalidRosterKey);
  const std::span<const std::uint8_t, crypto::kEd25519PublicKeySize> key_bytes(
      key->data(), crypto::kEd25519PublicKeySize);
  if (!crypto::ed25519_point_decodes(key_bytes)) return fail(Kind::InvalidRosterKey);

  auto roster_bytes = base::decode_base64(signed_roster.roster);
  if (!roster_bytes) return fail(Kind::InvalidRosterEncoding);
  auto signature = base::decode_base64(signed_roster.signature);
  if (!signature || signature->size() != crypto::kEd25519SignatureSize) {
    return fail(Kind::InvalidRosterEncoding);
  }
  const std::span<const std::uint8_t, crypto::kEd25519SignatureSize> signature_bytes(
      signature->data(), crypto::kEd25519SignatureSize);
  if (!crypto::ed25519_verify(key_bytes, *roster_bytes, signature_bytes)) {
    return fail(Kind::BadRosterSignature);
  }

  auto roster = base::parse_json<Roster>(base::as_chars(*roster_bytes));
  if (!roster) return std::unexpected(RosterError::json(roster.error().message()));
  if (roster->v != kRosterVersion) {
    return std::unexpected(RosterError::unsupported_version(roster->v));
  }
  if (roster->user_sub != expected_user_sub) return fail(Kind::RosterSubjectMismatch);
  if (!(now < roster->exp)) return fail(Kind::RosterExpired);
  return std::move(*roster);
}

std::vector<DeviceView> roster_to_device_views(const Roster& roster,
                                               std::string_view own_device_id) {
  std::vector<DeviceView> views;
  views.reserve(roster.devices.size());
  for (const RosterEntry& entry : roster.devices) {
    views.push_back(DeviceView{.id = entry.id,
                               .name = entry.name,
                               .kind = entry.kind,
                               .public_key = entry.public_key,
                               .online = false,
                               .self = entry.id == own_device_id});
  }
  return views;
}

std::optional<SignedRoster> load_roster_file(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  auto roster = read_signed_roster(base::as_chars(*bytes));
  if (!roster) return std::nullopt;
  return std::move(*roster);
}

std::expected<void, platform::IoError> save_roster_file(const std::filesystem::path& path,
                                                        const SignedRoster& roster) {
  const std::string text = signed_roster_serialize(roster);
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  return platform::replace_file(path, temporary, base::as_bytes(text));
}

}  // namespace zentra::state
