// The account's device roster signed with its roster key: the envelope as the
// server sends it and as `roster.json` keeps it, the check of signature,
// version, subject and expiry, and the mapping of a verified roster to
// DeviceView records. The network service falls back to it when the device
// list cannot be fetched; everything here is a pure function of its inputs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "platform/io_error.hpp"
#include "state/server_records.hpp"

namespace zentra::state {

inline constexpr const char* kRosterFile = "roster.json";
inline constexpr std::uint32_t kRosterVersion = 1;

// `roster`: base64 of the exact signed bytes of a Roster document;
// `signature`: base64 of the Ed25519 signature over them; `key_id`: carried
// along, never compared.
struct SignedRoster {
  std::string roster;
  std::string signature;
  std::string key_id;
  bool operator==(const SignedRoster&) const = default;
};

struct RosterEntry {
  std::string id;
  std::string name;
  std::string kind;
  std::string public_key;
};

struct Roster {
  std::uint32_t v = 0;
  std::string user_sub;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  std::vector<RosterEntry> devices;
};

// Why a roster was refused, in the order of the checks. Only RosterJson and
// UnsupportedRosterVersion carry something; nobody displays these.
class RosterError {
 public:
  enum class Kind {
    InvalidRosterKey,
    InvalidRosterEncoding,
    BadRosterSignature,
    RosterJson,
    UnsupportedRosterVersion,
    RosterSubjectMismatch,
    RosterExpired,
  };

  explicit RosterError(Kind kind) : kind_(kind) {}
  static RosterError json(std::string text) {
    RosterError e(Kind::RosterJson);
    e.json_ = std::move(text);
    return e;
  }
  static RosterError unsupported_version(std::uint32_t v) {
    RosterError e(Kind::UnsupportedRosterVersion);
    e.version_ = v;
    return e;
  }

  Kind kind() const { return kind_; }
  // The reader's message for RosterJson.
  const std::string& json_text() const { return json_; }
  // The `v` read, for UnsupportedRosterVersion.
  std::uint32_t version() const { return version_; }
  // For logs and tests only: the variant's name and payload.
  std::string message() const;
  bool operator==(const RosterError&) const = default;

 private:
  Kind kind_;
  std::string json_;
  std::uint32_t version_ = 0;
};

// A SignedRoster from a body or from `roster.json`.
std::expected<SignedRoster, base::JsonError> read_signed_roster(std::string_view bytes);

// The file form: one compact object {"roster","signature","keyId"} in that
// order, nothing else. It cannot fail.
std::string signed_roster_serialize(const SignedRoster& roster);

// Checks in this order, stopping at the first failure: the key (base64, 32
// bytes, a curve point), the encodings (base64 roster, base64 signature of
// 64 bytes), the signature over the decoded bytes, the Roster document, its
// version, its subject (byte for byte) and that `now` lies before `exp`.
std::expected<Roster, RosterError> verify_signed_roster(std::string_view roster_key,
                                                        std::string_view expected_user_sub,
                                                        const SignedRoster& signed_roster,
                                                        std::int64_t now);

// One DeviceView per entry, in order; `self` exactly for the own device id,
// `online` false.
std::vector<DeviceView> roster_to_device_views(const Roster& roster,
                                               std::string_view own_device_id);

// The stored copy, when `roster.json` exists and reads as a SignedRoster;
// nothing otherwise (the caller goes on without it). It is not verified here.
std::optional<SignedRoster> load_roster_file(const std::filesystem::path& path);

// `roster.json` written through a temporary twin and a rename, so that a
// crash never leaves a torn copy.
std::expected<void, platform::IoError> save_roster_file(const std::filesystem::path& path,
                                                        const SignedRoster& roster);

}  // namespace zentra::state

namespace zentra::base {

template <>
struct JsonRecordOf<state::SignedRoster> {
  static const JsonRecord& get();
};
template <>
struct JsonRecordOf<state::RosterEntry> {
  static const JsonRecord& get();
};
template <>
struct JsonRecordOf<state::Roster> {
  static const JsonRecord& get();
};

}  // namespace zentra::base
