#include "proto/codec.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>

#include "base/utf8.hpp"
#include "proto/varint.hpp"

namespace zentra::proto {
namespace {

// ---------------------------------------------------------------------------
// Schema: field numbers and names of every message. The C++ type of a member
// decides its wire form (uint32/int32/uint64/bool varints, strings and bytes
// length-delimited, vectors of int32 packed, nested messages delimited).

template <class M, class T>
struct Field {
  std::uint32_t number;
  std::string_view name;
  T M::* member;
};

template <class M, class T>
constexpr Field<M, T> field(std::uint32_t number, std::string_view name, T M::* member) {
  return {number, name, member};
}

template <class M>
struct Schema;

#define ZENTRA_SCHEMA(Type, ...)                            \
  template <>                                               \
  struct Schema<Type> {                                     \
    using M = Type;                                         \
    static constexpr std::string_view name = #Type;         \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  }

ZENTRA_SCHEMA(Hello, field(1, "protocol_version", &M::protocol_version), field(2, "kind", &M::kind),
              field(3, "viewer_device_id", &M::viewer_device_id),
              field(4, "viewer_display_name", &M::viewer_display_name),
              field(5, "client_version", &M::client_version), field(6, "codecs", &M::codecs),
              field(7, "auth_methods", &M::auth_methods), field(8, "pairing_id", &M::pairing_id));
ZENTRA_SCHEMA(Argon2Params, field(1, "memory_kib", &M::memory_kib),
              field(2, "iterations", &M::iterations), field(3, "parallelism", &M::parallelism));
ZENTRA_SCHEMA(HelloAck, field(1, "protocol_version", &M::protocol_version),
              field(2, "host_device_id", &M::host_device_id),
              field(3, "host_display_name", &M::host_display_name),
              field(4, "host_version", &M::host_version), field(5, "auth_method", &M::auth_method),
              field(6, "pin_salt", &M::pin_salt), field(7, "argon2", &M::argon2),
              field(8, "lockout_seconds", &M::lockout_seconds));
ZENTRA_SCHEMA(PairingRequest, field(1, "viewer_label", &M::viewer_label));
ZENTRA_SCHEMA(PairingGrant, field(1, "pairing_id", &M::pairing_id),
              field(2, "pairing_key", &M::pairing_key));
ZENTRA_SCHEMA(AuthMessage, field(0, "step", &M::step));
ZENTRA_SCHEMA(AuthResult, field(1, "status", &M::status),
              field(2, "remaining_attempts", &M::remaining_attempts),
              field(3, "lockout_seconds", &M::lockout_seconds));
ZENTRA_SCHEMA(Display, field(1, "id", &M::id), field(2, "name", &M::name), field(3, "x", &M::x),
              field(4, "y", &M::y), field(5, "width", &M::width), field(6, "height", &M::height),
              field(7, "dpi", &M::dpi), field(8, "primary", &M::primary));
ZENTRA_SCHEMA(DisplayList, field(1, "displays", &M::displays),
              field(2, "active_id", &M::active_id));
ZENTRA_SCHEMA(SelectDisplay, field(1, "id", &M::id));
ZENTRA_SCHEMA(VideoConfig, field(1, "codec", &M::codec), field(2, "width", &M::width),
              field(3, "height", &M::height), field(4, "fps", &M::fps),
              field(5, "bitrate_kbps", &M::bitrate_kbps), field(6, "hardware", &M::hardware),
              field(7, "encoder_name", &M::encoder_name), field(8, "display_id", &M::display_id));
ZENTRA_SCHEMA(VideoFrame, field(1, "sequence", &M::sequence),
              field(2, "capture_time_us", &M::capture_time_us), field(3, "keyframe", &M::keyframe),
              field(4, "data", &M::data));
ZENTRA_SCHEMA(KeyframeRequest, field(1, "last_good_sequence", &M::last_good_sequence));
ZENTRA_SCHEMA(QualityHint, field(1, "max_fps", &M::max_fps),
              field(2, "max_bitrate_kbps", &M::max_bitrate_kbps),
              field(3, "max_width", &M::max_width), field(4, "max_height", &M::max_height));
ZENTRA_SCHEMA(PointerEvent, field(1, "display_id", &M::display_id), field(2, "x", &M::x),
              field(3, "y", &M::y), field(4, "button", &M::button),
              field(5, "pressed", &M::pressed), field(6, "wheel_x", &M::wheel_x),
              field(7, "wheel_y", &M::wheel_y));
ZENTRA_SCHEMA(KeyEvent, field(1, "scancode", &M::scancode), field(2, "extended", &M::extended),
              field(3, "pressed", &M::pressed), field(4, "lock_state", &M::lock_state),
              field(5, "text", &M::text));
ZENTRA_SCHEMA(CursorShape, field(1, "id", &M::id), field(2, "width", &M::width),
              field(3, "height", &M::height), field(4, "hotspot_x", &M::hotspot_x),
              field(5, "hotspot_y", &M::hotspot_y), field(6, "rgba", &M::rgba));
ZENTRA_SCHEMA(CursorPosition, field(1, "display_id", &M::display_id), field(2, "x", &M::x),
              field(3, "y", &M::y), field(4, "visible", &M::visible));
ZENTRA_SCHEMA(ClipboardData, field(1, "text", &M::text));
ZENTRA_SCHEMA(SpecialAction, field(1, "kind", &M::kind));
ZENTRA_SCHEMA(Stats, field(1, "rtt_ms", &M::rtt_ms), field(2, "fps", &M::fps),
              field(3, "bitrate_kbps", &M::bitrate_kbps), field(4, "decode_ms", &M::decode_ms),
              field(5, "frames_dropped", &M::frames_dropped));
ZENTRA_SCHEMA(Ping, field(1, "nonce", &M::nonce), field(2, "sent_time_us", &M::sent_time_us));
ZENTRA_SCHEMA(Pong, field(1, "nonce", &M::nonce), field(2, "sent_time_us", &M::sent_time_us));
ZENTRA_SCHEMA(Notice, field(1, "kind", &M::kind), field(2, "message", &M::message));
ZENTRA_SCHEMA(Bye, field(1, "reason", &M::reason), field(2, "resume_token", &M::resume_token));
ZENTRA_SCHEMA(Envelope, field(0, "msg", &M::msg));

#undef ZENTRA_SCHEMA

template <class T>
concept Message = requires { Schema<T>::fields; };

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
struct IsStepBytes : std::false_type {};
template <int N>
struct IsStepBytes<StepBytes<N>> : std::true_type {};

// ---------------------------------------------------------------------------
// Wire basics.

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

constexpr std::array<std::string_view, 6> kWireTypeNames = {
    "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};
constexpr unsigned kWireTypeBits = 3;
constexpr std::uint64_t kWireTypeMask = 0x7;
constexpr std::uint64_t kMaxWireType = 5;
constexpr std::uint64_t kMaxKey = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kFixed32Bytes = 4;
constexpr std::size_t kFixed64Bytes = 8;
// The last byte of a 10-byte varint may only carry the 64th bit.
constexpr std::uint8_t kMaxLastVarintByte = 1;
// Levels of nested messages (and skipped groups) allowed below the Envelope.
constexpr int kRecursionLimit = 100;

constexpr std::string_view kErrInvalidVarint = "invalid varint";
constexpr std::string_view kErrUnderflow = "buffer underflow";
constexpr std::string_view kErrDelimitedExceeded = "delimited length exceeded";
constexpr std::string_view kErrEndGroup = "unexpected end group tag";
constexpr std::string_view kErrNotUtf8 = "invalid string value: data is not UTF-8 encoded";
constexpr std::string_view kErrRecursion = "recursion limit reached";
constexpr std::string_view kErrPrefix = "failed to decode Protobuf message: ";

constexpr std::size_t key_len(std::uint32_t number) {
  return varint_len(std::uint64_t{number} << kWireTypeBits);
}

std::uint8_t* put_key(std::uint8_t* out, std::uint32_t number, WireType type) {
  return put_varint(out,
                    (std::uint64_t{number} << kWireTypeBits) | static_cast<std::uint8_t>(type));
}

// ---------------------------------------------------------------------------
// Encoding. `field_len` gives the bytes a field takes, key included (0 when
// it is not written), and `put_field` writes exactly that many.

constexpr std::uint64_t as_varint(std::uint32_t v) {
  return v;
}
constexpr std::uint64_t as_varint(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}
constexpr std::uint64_t as_varint(std::uint64_t v) {
  return v;
}
constexpr std::uint64_t as_varint(bool v) {
  return v ? 1 : 0;
}

template <class T>
concept Scalar = std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t> ||
                 std::is_same_v<T, std::uint64_t> || std::is_same_v<T, bool>;

base::ByteView byte_view(const std::string& s) {
  return base::as_bytes(s);
}
base::ByteView byte_view(const base::Bytes& b) {
  return b;
}
base::ByteView byte_view(const base::SecretBytes& b) {
  return b.view();
}

template <class T>
concept ByteString = std::is_same_v<T, std::string> || std::is_same_v<T, base::Bytes> ||
                     std::is_same_v<T, base::SecretBytes>;

template <Message M>
std::size_t body_len(const M& m);
template <Message M>
std::uint8_t* put_body(std::uint8_t* out, const M& m);

std::size_t packed_len(const std::vector<std::int32_t>& values) {
  std::size_t n = 0;
  for (std::int32_t v : values)
    n += varint_len(as_varint(v));
  return n;
}

std::size_t delimited_len(std::uint32_t number, std::size_t content) {
  return key_len(number) + varint_len(content) + content;
}

template <Message M>
std::size_t message_field_len(std::uint32_t number, const M& m) {
  return delimited_len(number, body_len(m));
}

template <Message M>
std::uint8_t* put_message_field(std::uint8_t* out, std::uint32_t number, const M& m) {
  out = put_key(out, number, WireType::LengthDelimited);
  out = put_varint(out, body_len(m));
  return put_body(out, m);
}

std::uint8_t* put_bytes_field(std::uint8_t* out, std::uint32_t number, base::ByteView bytes) {
  out = put_key(out, number, WireType::LengthDelimited);
  out = put_varint(out, bytes.size());
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// The length a member of a oneof takes, key included; always written.
template <class A>
std::size_t member_len(std::uint32_t number, const A& a) {
  if constexpr (IsStepBytes<A>::value) {
    return delimited_len(number, a.value.size());
  } else {
    return message_field_len(number, a);
  }
}

template <class A>
std::uint8_t* put_member(std::uint8_t* out, std::uint32_t number, const A& a) {
  if constexpr (IsStepBytes<A>::value) {
    return put_bytes_field(out, number, a.value);
  } else {
    return put_message_field(out, number, a);
  }
}

template <class T>
std::size_t field_len(std::uint32_t number, const T& v) {
  if constexpr (Scalar<T>) {
    return v ? key_len(number) + varint_len(as_varint(v)) : 0;
  } else if constexpr (ByteString<T>) {
    return v.empty() ? 0 : delimited_len(number, byte_view(v).size());
  } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
    return v.empty() ? 0 : delimited_len(number, packed_len(v));
  } else if constexpr (IsVariant<T>::value) {
    return std::visit(
        [&](const auto& a) -> std::size_t {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, std::monostate>) {
            return 0;
          } else {
            return member_len(static_cast<std::uint32_t>(v.index()), a);
          }
        },
        v);
  } else if constexpr (requires { v.has_value(); }) {
    return v ? message_field_len(number, *v) : 0;
  } else {
    std::size_t n = 0;
    for (const auto& m : v)
      n += message_field_len(number, m);
    return n;
  }
}

template <class T>
std::uint8_t* put_field(std::uint8_t* out, std::uint32_t number, const T& v) {
  if constexpr (Scalar<T>) {
    if (!v) return out;
    out = put_key(out, number, WireType::Varint);
    return put_varint(out, as_varint(v));
  } else if constexpr (ByteString<T>) {
    return v.empty() ? out : put_bytes_field(out, number, byte_view(v));
  } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
    if (v.empty()) return out;
    out = put_key(out, number, WireType::LengthDelimited);
    out = put_varint(out, packed_len(v));
    for (std::int32_t e : v)
      out = put_varint(out, as_varint(e));
    return out;
  } else if constexpr (IsVariant<T>::value) {
    return std::visit(
        [&](const auto& a) -> std::uint8_t* {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, std::monostate>) {
            return out;
          } else {
            return put_member(out, static_cast<std::uint32_t>(v.index()), a);
          }
        },
        v);
  } else if constexpr (requires { v.has_value(); }) {
    return v ? put_message_field(out, number, *v) : out;
  } else {
    for (const auto& m : v)
      out = put_message_field(out, number, m);
    return out;
  }
}

template <Message M>
std::size_t body_len(const M& m) {
  return std::apply([&](const auto&... f) { return (field_len(f.number, m.*f.member) + ... + 0); },
                    Schema<M>::fields);
}

template <Message M>
std::uint8_t* put_body(std::uint8_t* out, const M& m) {
  std::apply([&](const auto&... f) { ((out = put_field(out, f.number, m.*f.member)), ...); },
             Schema<M>::fields);
  return out;
}

// ---------------------------------------------------------------------------
// Decoding. The reader always sees the whole input: a nested message is read
// up to its end mark and checked against it afterwards, so a field that runs
// past the end of its message is "delimited length exceeded" while one that
// runs past the input is "buffer underflow".

using Status = std::expected<void, DecodeError>;

std::unexpected<DecodeError> fail(std::string_view reason) {
  return std::unexpected(DecodeError(std::string(reason)));
}

class Reader {
 public:
  explicit Reader(base::ByteView input) : pos_(input.data()), end_(input.data() + input.size()) {}

  const std::uint8_t* pos() const { return pos_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  std::expected<std::uint64_t, DecodeError> varint() {
    std::uint64_t value = 0;
    const std::size_t limit = std::min(remaining(), kMaxVarintBytes);
    for (std::size_t i = 0; i < limit; ++i) {
      const std::uint8_t b = pos_[i];
      value |= std::uint64_t{static_cast<std::uint8_t>(b & kVarintPayload)}
               << (kVarintGroupBits * i);
      if (b < kVarintContinue) {
        if (i == kMaxVarintBytes - 1 && b > kMaxLastVarintByte) return fail(kErrInvalidVarint);
        pos_ += i + 1;
        return value;
      }
    }
    return fail(kErrInvalidVarint);
  }

  // A length prefix followed by that many bytes, which must all be there.
  std::expected<base::ByteView, DecodeError> delimited() {
    auto len = varint();
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len > remaining()) return fail(kErrUnderflow);
    base::ByteView out(pos_, static_cast<std::size_t>(*len));
    pos_ += *len;
    return out;
  }

  Status skip(std::uint64_t n) {
    if (n > remaining()) return fail(kErrUnderflow);
    pos_ += n;
    return {};
  }

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

struct Key {
  std::uint32_t number;
  WireType type;
};

std::expected<Key, DecodeError> read_key(Reader& r) {
  auto key = r.varint();
  if (!key) return std::unexpected(std::move(key.error()));
  if (*key > kMaxKey) return fail("invalid key value: " + std::to_string(*key));
  const std::uint64_t type = *key & kWireTypeMask;
  if (type > kMaxWireType) return fail("invalid wire type value: " + std::to_string(type));
  const auto number = static_cast<std::uint32_t>(*key >> kWireTypeBits);
  if (number == 0) return fail("invalid tag value: 0");
  return Key{number, static_cast<WireType>(type)};
}

Status expect_type(WireType wanted, WireType got) {
  if (wanted == got) return {};
  return fail("invalid wire type: " + std::string(kWireTypeNames[static_cast<int>(got)]) +
              " (expected " + std::string(kWireTypeNames[static_cast<int>(wanted)]) + ")");
}

Status skip_field(Reader& r, Key key, int depth) {
  if (depth <= 0) return fail(kErrRecursion);
  switch (key.type) {
    case WireType::Varint:
      if (auto v = r.varint(); !v) return std::unexpected(std::move(v.error()));
      return {};
    case WireType::SixtyFourBit:
      return r.skip(kFixed64Bytes);
    case WireType::ThirtyTwoBit:
      return r.skip(kFixed32Bytes);
    case WireType::LengthDelimited:
      if (auto v = r.delimited(); !v) return std::unexpected(std::move(v.error()));
      return {};
    case WireType::StartGroup:
      for (;;) {
        auto inner = read_key(r);
        if (!inner) return std::unexpected(std::move(inner.error()));
        if (inner->type == WireType::EndGroup) {
          if (inner->number != key.number) return fail(kErrEndGroup);
          return {};
        }
        if (auto s = skip_field(r, *inner, depth - 1); !s) return s;
      }
    case WireType::EndGroup:
      return fail(kErrEndGroup);
  }
  return fail(kErrEndGroup);
}

template <Message M>
Status merge_field(Reader& r, Key key, M& m, int depth);

// Reads fields of `m` until the end mark of a nested message or of the input.
template <Message M>
Status merge_until(Reader& r, const std::uint8_t* end, M& m, int depth) {
  while (r.pos() < end) {
    auto key = read_key(r);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto s = merge_field(r, *key, m, depth); !s) return s;
  }
  if (r.pos() != end) return fail(kErrDelimitedExceeded);
  return {};
}

// A nested message: wire type, depth, then its length and its fields.
template <Message M>
Status merge_message(Reader& r, WireType type, M& m, int depth) {
  if (auto s = expect_type(WireType::LengthDelimited, type); !s) return s;
  if (depth <= 0) return fail(kErrRecursion);
  auto len = r.varint();
  if (!len) return std::unexpected(std::move(len.error()));
  if (*len > r.remaining()) return fail(kErrUnderflow);
  return merge_until(r, r.pos() + *len, m, depth - 1);
}

Status merge_bytes(Reader& r, WireType type, base::ByteView& out) {
  if (auto s = expect_type(WireType::LengthDelimited, type); !s) return s;
  auto bytes = r.delimited();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  out = *bytes;
  return {};
}

Status merge_value(Reader& r, WireType type, std::string& v, int) {
  base::ByteView bytes;
  if (auto s = merge_bytes(r, type, bytes); !s) return s;
  if (!base::is_utf8(bytes)) return fail(kErrNotUtf8);
  v.assign(base::as_chars(bytes));
  return {};
}

Status merge_value(Reader& r, WireType type, base::Bytes& v, int) {
  base::ByteView bytes;
  if (auto s = merge_bytes(r, type, bytes); !s) return s;
  v.assign(bytes.begin(), bytes.end());
  return {};
}

Status merge_value(Reader& r, WireType type, base::SecretBytes& v, int) {
  base::ByteView bytes;
  if (auto s = merge_bytes(r, type, bytes); !s) return s;
  v.clear();
  v.append(bytes);
  return {};
}

template <Scalar T>
Status merge_value(Reader& r, WireType type, T& v, int) {
  if (auto s = expect_type(WireType::Varint, type); !s) return s;
  auto raw = r.varint();
  if (!raw) return std::unexpected(std::move(raw.error()));
  if constexpr (std::is_same_v<T, bool>) {
    v = *raw != 0;
  } else {
    v = static_cast<T>(*raw);
  }
  return {};
}

Status merge_value(Reader& r, WireType type, std::vector<std::int32_t>& v, int) {
  if (type != WireType::LengthDelimited) {
    if (auto s = expect_type(WireType::Varint, type); !s) return s;
    auto raw = r.varint();
    if (!raw) return std::unexpected(std::move(raw.error()));
    v.push_back(static_cast<std::int32_t>(*raw));
    return {};
  }
  auto len = r.varint();
  if (!len) return std::unexpected(std::move(len.error()));
  if (*len > r.remaining()) return fail(kErrUnderflow);
  const std::uint8_t* end = r.pos() + *len;
  while (r.pos() < end) {
    auto raw = r.varint();
    if (!raw) return std::unexpected(std::move(raw.error()));
    v.push_back(static_cast<std::int32_t>(*raw));
  }
  if (r.pos() != end) return fail(kErrDelimitedExceeded);
  return {};
}

template <Message M>
Status merge_value(Reader& r, WireType type, std::optional<M>& v, int depth) {
  if (!v) v.emplace();
  return merge_message(r, type, *v, depth);
}

template <Message M>
Status merge_value(Reader& r, WireType type, std::vector<M>& v, int depth) {
  M element;
  if (auto s = merge_message(r, type, element, depth); !s) return s;
  v.push_back(std::move(element));
  return {};
}

// One member of a oneof: merged into the current value when the same member
// is set, otherwise decoded from a default and put in place of the old one.
template <std::size_t I, class V>
Status merge_member(Reader& r, WireType type, V& v, int depth) {
  using A = std::variant_alternative_t<I, V>;
  A* current = std::get_if<I>(&v);
  A fresh;
  A& target = current ? *current : fresh;
  Status s;
  if constexpr (IsStepBytes<A>::value) {
    s = merge_value(r, type, target.value, depth);
  } else {
    s = merge_message(r, type, target, depth);
  }
  if (s && !current) v.template emplace<I>(std::move(fresh));
  return s;
}

template <class V, std::size_t... I>
Status merge_oneof(Reader& r, Key key, V& v, int depth, std::index_sequence<I...>) {
  // Index 0 is the empty state; members start at 1, equal to field numbers.
  using Merge = Status (*)(Reader&, WireType, V&, int);
  static constexpr Merge kMembers[] = {&merge_member<I + 1, V>...};
  return kMembers[key.number - 1](r, key.type, v, depth);
}

template <class T>
bool field_matches(std::uint32_t declared, std::uint32_t number) {
  if constexpr (IsVariant<T>::value) {
    return number >= 1 && number < std::variant_size_v<T>;
  } else {
    return declared == number;
  }
}

template <class T>
Status merge_known(Reader& r, Key key, T& v, int depth) {
  if constexpr (IsVariant<T>::value) {
    return merge_oneof(r, key, v, depth, std::make_index_sequence<std::variant_size_v<T> - 1>{});
  } else {
    return merge_value(r, key.type, v, depth);
  }
}

// Decodes `key`'s value into field `f` when the numbers match; the first
// match wins and its outcome goes to `result`.
template <class M, class T>
void merge_if_match(Reader& r, Key key, M& m, const Field<M, T>& f, int depth,
                    std::optional<Status>& result) {
  if (result || !field_matches<T>(f.number, key.number)) return;
  Status s = merge_known(r, key, m.*f.member, depth);
  if (!s) s.error().push(Schema<M>::name, f.name);
  result = std::move(s);
}

template <Message M>
Status merge_field(Reader& r, Key key, M& m, int depth) {
  std::optional<Status> result;
  std::apply([&](const auto&... f) { (merge_if_match(r, key, m, f, depth, result), ...); },
             Schema<M>::fields);
  if (!result) return skip_field(r, key, depth);
  return std::move(*result);
}

}  // namespace

std::string DecodeError::message() const {
  std::string out(kErrPrefix);
  for (const auto& [message, field] : path_) {
    out.append(message).append(".").append(field).append(": ");
  }
  out.append(reason_);
  return out;
}

std::size_t encoded_len(const Envelope& envelope) {
  return body_len(envelope);
}

std::uint8_t* encode_msg_to(const Envelope& envelope, std::uint8_t* out) {
  return put_body(out, envelope);
}

void encode_msg(const Envelope& envelope, base::Bytes& buffer) {
  const std::size_t start = buffer.size();
  buffer.resize(start + encoded_len(envelope));
  encode_msg_to(envelope, buffer.data() + start);
}

std::expected<Envelope, DecodeError> decode_envelope(base::ByteView bytes) {
  Envelope envelope;
  Reader r(bytes);
  const std::uint8_t* end = bytes.data() + bytes.size();
  if (auto s = merge_until(r, end, envelope, kRecursionLimit); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return envelope;
}

}  // namespace zentra::proto
