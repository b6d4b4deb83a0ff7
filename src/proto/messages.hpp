// The zentra.v1 messages exchanged with viewers and the capture agent, one
// plain value type per message. The handshake builds and reads them, the agent
// hub caches and relays them, and the codec (proto/codec.hpp) turns them into
// bytes. Field numbers and wire types live in the codec's schema tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace zentra::proto {

// Enumerations travel as int32 and any number is kept as received, so the
// fields are plain int32 and these are only the values the host names.
struct AuthMethod {
  static constexpr std::int32_t Unspecified = 0;
  static constexpr std::int32_t Pin = 1;
  static constexpr std::int32_t Pairing = 2;
  static constexpr std::int32_t SupportCode = 3;
};

struct SessionKind {
  static constexpr std::int32_t Unspecified = 0;
  static constexpr std::int32_t SameAccount = 1;
  static constexpr std::int32_t Support = 2;
};

struct AuthStatus {
  static constexpr std::int32_t Unspecified = 0;
  static constexpr std::int32_t Ok = 1;
  static constexpr std::int32_t Mismatch = 2;
  static constexpr std::int32_t LockedOut = 3;
  static constexpr std::int32_t NotAllowed = 5;
};

struct ByeReason {
  static constexpr std::int32_t Unspecified = 0;
  static constexpr std::int32_t Displaced = 2;
  static constexpr std::int32_t ProtocolError = 4;
  static constexpr std::int32_t StorageError = 5;
};

struct NoticeKind {
  static constexpr std::int32_t Unspecified = 0;
  static constexpr std::int32_t SessionSwitching = 3;
};

struct SpecialActionKind {
  static constexpr std::int32_t Unspecified = 0;
  static constexpr std::int32_t SecureAttention = 1;
};

struct PointerButton {
  static constexpr std::int32_t None = 0;
};

struct Hello {
  std::uint32_t protocol_version = 0;
  std::int32_t kind = 0;
  std::string viewer_device_id;
  std::string viewer_display_name;
  std::string client_version;
  std::vector<std::int32_t> codecs;
  std::vector<std::int32_t> auth_methods;
  base::Bytes pairing_id;
  bool operator==(const Hello&) const = default;
};

struct Argon2Params {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  bool operator==(const Argon2Params&) const = default;
};

struct HelloAck {
  std::uint32_t protocol_version = 0;
  std::string host_device_id;
  std::string host_display_name;
  std::string host_version;
  std::int32_t auth_method = 0;
  base::Bytes pin_salt;
  std::optional<Argon2Params> argon2;
  std::uint32_t lockout_seconds = 0;
  bool operator==(const HelloAck&) const = default;
};

struct PairingRequest {
  std::string viewer_label;
  bool operator==(const PairingRequest&) const = default;
};

// Holds the pairing key in a self-wiping buffer, which makes this message
// (and every value that can hold it) move-only; copies go through clone_msg.
struct PairingGrant {
  base::Bytes pairing_id;
  base::SecretBytes pairing_key;
  bool operator==(const PairingGrant&) const = default;
};

// A byte-string member of the `step` oneof; the tag tells spake and confirm
// apart in the variant.
template <int FieldNumber>
struct StepBytes {
  base::Bytes value;
  bool operator==(const StepBytes&) const = default;
};

struct AuthMessage {
  using Spake = StepBytes<1>;
  using Confirm = StepBytes<2>;
  // Index = field number; monostate means no step.
  using Step = std::variant<std::monostate, Spake, Confirm, PairingRequest, PairingGrant>;

  Step step;

  const base::Bytes* spake() const;
  const base::Bytes* confirm() const;
  const PairingRequest* pairing_request() const;
  const PairingGrant* pairing_grant() const;
  bool operator==(const AuthMessage&) const = default;
};

struct AuthResult {
  std::int32_t status = 0;
  std::uint32_t remaining_attempts = 0;
  std::uint32_t lockout_seconds = 0;
  bool operator==(const AuthResult&) const = default;
};

struct Display {
  std::uint32_t id = 0;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t dpi = 0;
  bool primary = false;
  bool operator==(const Display&) const = default;
};

struct DisplayList {
  std::vector<Display> displays;
  std::uint32_t active_id = 0;
  bool operator==(const DisplayList&) const = default;
};

struct SelectDisplay {
  std::uint32_t id = 0;
  bool operator==(const SelectDisplay&) const = default;
};

struct VideoConfig {
  std::int32_t codec = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool hardware = false;
  std::string encoder_name;
  std::uint32_t display_id = 0;
  bool operator==(const VideoConfig&) const = default;
};

struct VideoFrame {
  std::uint64_t sequence = 0;
  std::uint64_t capture_time_us = 0;
  bool keyframe = false;
  base::Bytes data;
  bool operator==(const VideoFrame&) const = default;
};

struct KeyframeRequest {
  std::uint64_t last_good_sequence = 0;
  bool operator==(const KeyframeRequest&) const = default;
};

struct QualityHint {
  std::uint32_t max_fps = 0;
  std::uint32_t max_bitrate_kbps = 0;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  bool operator==(const QualityHint&) const = default;
};

struct PointerEvent {
  std::uint32_t display_id = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::int32_t button = 0;
  bool pressed = false;
  std::int32_t wheel_x = 0;
  std::int32_t wheel_y = 0;
  bool operator==(const PointerEvent&) const = default;
};

struct KeyEvent {
  std::uint32_t scancode = 0;
  bool extended = false;
  bool pressed = false;
  std::uint32_t lock_state = 0;
  std::string text;
  bool operator==(const KeyEvent&) const = default;
};

struct CursorShape {
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hotspot_x = 0;
  std::uint32_t hotspot_y = 0;
  base::Bytes rgba;
  bool operator==(const CursorShape&) const = default;
};

struct CursorPosition {
  std::uint32_t display_id = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool visible = false;
  bool operator==(const CursorPosition&) const = default;
};

struct ClipboardData {
  std::string text;
  bool operator==(const ClipboardData&) const = default;
};

struct SpecialAction {
  std::int32_t kind = 0;
  bool operator==(const SpecialAction&) const = default;
};

struct Stats {
  std::uint32_t rtt_ms = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t decode_ms = 0;
  std::uint32_t frames_dropped = 0;
  bool operator==(const Stats&) const = default;
};

struct Ping {
  std::uint64_t nonce = 0;
  std::uint64_t sent_time_us = 0;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  std::uint64_t nonce = 0;
  std::uint64_t sent_time_us = 0;
  bool operator==(const Pong&) const = default;
};

struct Notice {
  std::int32_t kind = 0;
  std::string message;
  bool operator==(const Notice&) const = default;
};

struct Bye {
  std::int32_t reason = 0;
  base::Bytes resume_token;
  bool operator==(const Bye&) const = default;
};

// The oneof of the Envelope. The variant index equals the field number, so
// `msg.index() - 1` is the member's position; index 0 means no member.
using Msg = std::variant<std::monostate, Hello, HelloAck, AuthMessage, AuthResult, DisplayList,
                         SelectDisplay, VideoConfig, VideoFrame, KeyframeRequest, QualityHint,
                         PointerEvent, KeyEvent, CursorShape, CursorPosition, ClipboardData,
                         SpecialAction, Stats, Ping, Pong, Notice, Bye>;

inline constexpr std::size_t kMsgMembers = std::variant_size_v<Msg> - 1;

// The only message ever framed. Move-only because a member may hold a secret;
// use clone_envelope or clone_msg for a copy.
struct Envelope {
  Msg msg;
  bool operator==(const Envelope&) const = default;
};

// Deep, independent copies: every string, byte string and list is copied.
Msg clone_msg(const Msg& msg);
Envelope clone_envelope(const Envelope& envelope);
std::vector<Display> clone_displays(const std::vector<Display>& displays);

}  // namespace zentra::proto
