#include "proto/codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.hpp"
#include "wire_text.hpp"

namespace zentra::proto {
namespace {

using testing::hex;

// Canonical encodings: each one is what the encoder must write and what the
// decoder must read back to the same value.
struct WireCase {
  const char* name;
  Envelope envelope;
  const char* bytes;
};

const WireCase kWireCases[] = {
    {"no member", Envelope{}, ""},
    {"empty ping", Envelope{Ping{}}, "92 01 00"},
    {"negative int32 takes ten bytes", Envelope{DisplayList{.displays = {Display{.x = -1}}}},
     "2a 0d 0a 0b 18 ff ff ff ff ff ff ff ff ff 01"},
    {"uint32 maximum takes five bytes", Envelope{PointerEvent{.x = 4294967295u}},
     "5a 06 10 ff ff ff ff 0f"},
    {"argon2 present with all fields zero", Envelope{HelloAck{.argon2 = Argon2Params{}}},
     "12 02 3a 00"},
    {"argon2 absent", Envelope{HelloAck{}}, "12 00"},
    {"packed auth methods", Envelope{Hello{.auth_methods = {1, 2}}}, "0a 04 3a 02 01 02"},
    {"negative enum element in a packed run", Envelope{Hello{.codecs = {-1}}},
     "0a 0c 32 0a ff ff ff ff ff ff ff ff ff 01"},
    {"auth message without a step", Envelope{AuthMessage{}}, "1a 00"},
    {"empty spake step is still written", Envelope{AuthMessage{AuthMessage::Spake{}}},
     "1a 02 0a 00"},
    {"confirm step", Envelope{AuthMessage{AuthMessage::Confirm{hex("aabb")}}}, "1a 04 12 02 aa bb"},
    {"enum value outside the listed ones", Envelope{Bye{.reason = 99}}, "aa 01 02 08 63"},
    {"negative enum value", Envelope{Bye{.reason = -1}},
     "aa 01 0b 08 ff ff ff ff ff ff ff ff ff 01"},
    {"bool true is one byte", Envelope{CursorPosition{.visible = true}}, "72 02 20 01"},
    {"64-bit values keep all bits",
     Envelope{VideoFrame{.sequence = 0xffffffffffffffffULL, .capture_time_us = 1}},
     "42 0d 08 ff ff ff ff ff ff ff ff ff 01 10 01"},
    {"two displays in list order",
     Envelope{DisplayList{.displays = {Display{.id = 1}, Display{.id = 2, .primary = true}},
                          .active_id = 2}},
     "2a 0c 0a 02 08 01 0a 04 08 02 40 01 10 02"},
    {"string field", Envelope{ClipboardData{"h\xc3\xa9"}}, "7a 05 0a 03 68 c3 a9"},
};

class WireVectors : public ::testing::TestWithParam<const WireCase*> {};

TEST_P(WireVectors, EncodeAndDecode) {
  const WireCase& c = *GetParam();
  const base::Bytes expected = hex(c.bytes);
  base::Bytes encoded;
  encode_msg(c.envelope, encoded);
  EXPECT_EQ(base::to_hex(encoded), base::to_hex(expected));
  EXPECT_EQ(encoded_len(c.envelope), expected.size());

  auto decoded = decode_envelope(expected);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, c.envelope);
}

std::vector<const WireCase*> wire_cases() {
  std::vector<const WireCase*> out;
  for (const auto& c : kWireCases)
    out.push_back(&c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, WireVectors, ::testing::ValuesIn(wire_cases()),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param->name; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(EncodeMsg, AppendsAfterExistingBytes) {
  base::Bytes buffer = hex("ffee");
  encode_msg(Envelope{Ping{}}, buffer);
  EXPECT_EQ(base::to_hex(buffer), "ffee920100");
}

// Inputs that are not in canonical form but must decode to the given value.
struct ReadCase {
  const char* name;
  base::Bytes input;
  Envelope expected;
};

TEST(DecodeEnvelope, NonCanonicalInputs) {
  Hello merged_hello{.protocol_version = 1,
                     .kind = 2,
                     .viewer_device_id = "a",
                     .codecs = {3, 4},
                     .auth_methods = {1, 2}};
  const ReadCase cases[] = {
      {"uint32 takes the low 32 bits", hex("32 06 08 80 80 80 80 10"), Envelope{SelectDisplay{0}}},
      {"int32 takes the low 32 bits", hex("2a 0a 0a 08 18 85 80 80 80 10 40 02"),
       Envelope{DisplayList{.displays = {Display{.x = 5, .primary = true}}}}},
      {"unpacked enum elements append", hex("0a 04 38 01 38 02"),
       Envelope{Hello{.auth_methods = {1, 2}}}},
      {"packed and unpacked mix", hex("0a 08 3a 02 01 02 38 03 30 05"),
       Envelope{Hello{.codecs = {5}, .auth_methods = {1, 2, 3}}}},
      {"a different member replaces the first", hex("0a 02 08 01 92 01 00"), Envelope{Ping{}}},
      {"the same member merges",
       hex("0a 09 08 01 10 01 32 01 03 38 01  0a 0a 10 02 1a 01 61 32 01 04 38 02"),
       Envelope{merged_hello}},
      {"later scalar replaces earlier", hex("92 01 02 08 05 92 01 02 08 07"),
       Envelope{Ping{.nonce = 7}}},
      {"unknown envelope field is skipped", hex("b0 01 05 92 01 00"), Envelope{Ping{}}},
      {"unknown hello field is skipped", hex("0a 04 48 07 08 01"),
       Envelope{Hello{.protocol_version = 1}}},
      {"unknown fields of every wire type",
       hex("b1 01 01 02 03 04 05 06 07 08  b5 01 01 02 03 04  b2 01 02 aa bb"
           "  b3 01 08 01 bb 01 c8 01 02 bc 01 b4 01  92 01 02 08 09"),
       Envelope{Ping{.nonce = 9}}},
      {"argon2 occurrences merge", hex("12 08 3a 02 08 05 3a 02 10 07"),
       Envelope{HelloAck{.argon2 = Argon2Params{.memory_kib = 5, .iterations = 7}}}},
      {"step replaced by another member", hex("1a 08 0a 02 aa bb 12 02 cc dd"),
       Envelope{AuthMessage{AuthMessage::Confirm{hex("ccdd")}}}},
      {"same step member merges", hex("1a 0a 1a 03 0a 01 61 1a 03 0a 01 62"),
       Envelope{AuthMessage{PairingRequest{"b"}}}},
      {"bool is true for any non-zero value", hex("72 02 20 02"),
       Envelope{CursorPosition{.visible = true}}},
      {"explicit zero values", hex("92 01 04 08 00 10 00"), Envelope{Ping{}}},
      {"over-long but valid varint", hex("92 01 03 08 81 00"), Envelope{Ping{.nonce = 1}}},
      {"ten-byte varint ending in 01", hex("42 0b 08 80 80 80 80 80 80 80 80 80 01"),
       Envelope{VideoFrame{.sequence = 0x8000000000000000ULL}}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_envelope(c.input);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
}

// Field 22 of the envelope as start and end group keys.
base::Bytes nested_groups(std::size_t depth, base::ByteView inner) {
  base::Bytes out;
  for (std::size_t i = 0; i < depth; ++i)
    out.insert(out.end(), {0xb3, 0x01});
  out.insert(out.end(), inner.begin(), inner.end());
  for (std::size_t i = 0; i < depth; ++i)
    out.insert(out.end(), {0xb4, 0x01});
  return out;
}

TEST(DecodeEnvelope, GroupNestingLimit) {
  EXPECT_TRUE(decode_envelope(nested_groups(100, {})).has_value());
  EXPECT_TRUE(decode_envelope(nested_groups(99, hex("08 01"))).has_value());
  auto too_deep = decode_envelope(nested_groups(101, {}));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(),
            "failed to decode Protobuf message: recursion limit reached");

  // A member message takes one of the levels: 99 groups fit inside a Hello, 100 do not.
  auto inside_hello = [](std::size_t depth) {
    base::Bytes groups;
    for (std::size_t i = 0; i < depth; ++i)
      groups.insert(groups.end(), {0x4b});
    for (std::size_t i = 0; i < depth; ++i)
      groups.insert(groups.end(), {0x4c});
    base::Bytes out{0x0a};
    out.insert(out.end(), {static_cast<std::uint8_t>(0x80 | (groups.size() & 0x7f)),
                           static_cast<std::uint8_t>(groups.size() >> 7)});
    out.insert(out.end(), groups.begin(), groups.end());
    return out;
  };
  EXPECT_TRUE(decode_envelope(inside_hello(99)).has_value());
  auto hello_too_deep = decode_envelope(inside_hello(100));
  ASSERT_FALSE(hello_too_deep.has_value());
  EXPECT_EQ(hello_too_deep.error().message(),
            "failed to decode Protobuf message: Envelope.msg: recursion limit reached");
}

struct ErrorCase {
  const char* input;
  const char* text;  // after the common prefix
};

TEST(DecodeEnvelope, ErrorTexts) {
  const ErrorCase cases[] = {
      // Keys.
      {"80", "invalid varint"},
      {"ff ff ff ff ff ff ff ff ff ff 01", "invalid varint"},
      {"ff ff ff ff ff ff ff ff ff 02", "invalid varint"},
      {"80 80 80 80 10", "invalid key value: 4294967296"},
      {"0e", "invalid wire type value: 6"},
      {"0f", "invalid wire type value: 7"},
      {"00", "invalid tag value: 0"},
      {"02 00", "invalid tag value: 0"},
      // Unknown fields.
      {"b4 01", "unexpected end group tag"},
      {"b3 01 bc 01", "unexpected end group tag"},
      {"b3 01", "invalid varint"},
      {"b1 01 01 02 03", "buffer underflow"},
      {"b5 01 01", "buffer underflow"},
      {"b2 01 05 01", "buffer underflow"},
      // Envelope members.
      {"08 01", "Envelope.msg: invalid wire type: Varint (expected LengthDelimited)"},
      {"0c", "Envelope.msg: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"0a 05 08", "Envelope.msg: buffer underflow"},
      {"0a 80", "Envelope.msg: invalid varint"},
      {"0a 01 80", "Envelope.msg: invalid varint"},
      {"0a 02 1a 03 61 62 63", "Envelope.msg: delimited length exceeded"},
      {"0a 02 48 80 01", "Envelope.msg: delimited length exceeded"},
      {"0a 01 4c", "Envelope.msg: unexpected end group tag"},
      // Fields inside members.
      {"0a 03 1a 01 ff",
       "Hello.viewer_device_id: Envelope.msg: invalid string value: data is not UTF-8 encoded"},
      {"0a 02 0a 00",
       "Hello.protocol_version: Envelope.msg: invalid wire type: LengthDelimited (expected "
       "Varint)"},
      {"0a 02 09 00",
       "Hello.protocol_version: Envelope.msg: invalid wire type: SixtyFourBit (expected Varint)"},
      {"0a 02 1d 00",
       "Hello.viewer_device_id: Envelope.msg: invalid wire type: ThirtyTwoBit (expected "
       "LengthDelimited)"},
      {"0a 01 33", "Hello.codecs: Envelope.msg: invalid wire type: StartGroup (expected Varint)"},
      {"0a 03 32 01 80", "Hello.codecs: Envelope.msg: invalid varint"},
      {"0a 04 32 01 80 01", "Hello.codecs: Envelope.msg: delimited length exceeded"},
      {"0a 02 32 05", "Hello.codecs: Envelope.msg: buffer underflow"},
      {"0a 02 42 05", "Hello.pairing_id: Envelope.msg: buffer underflow"},
      {"2a 05 0a 03 12 01 ff",
       "Display.name: DisplayList.displays: Envelope.msg: invalid string value: data is not UTF-8 "
       "encoded"},
      {"2a 04 0a 01 18 00", "DisplayList.displays: Envelope.msg: delimited length exceeded"},
      {"12 02 38 01",
       "HelloAck.argon2: Envelope.msg: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"12 04 3a 02 08 80",
       "Argon2Params.memory_kib: HelloAck.argon2: Envelope.msg: invalid varint"},
      {"1a 02 08 01",
       "AuthMessage.step: Envelope.msg: invalid wire type: Varint (expected LengthDelimited)"},
      {"1a 04 22 02 0a 05",
       "PairingGrant.pairing_id: AuthMessage.step: Envelope.msg: buffer underflow"},
      {"1a 05 1a 03 0a 01 c0",
       "PairingRequest.viewer_label: AuthMessage.step: Envelope.msg: invalid string value: data "
       "is not UTF-8 encoded"},
      {"aa 01 01 08", "Bye.reason: Envelope.msg: invalid varint"},
      {"92 01 02 08 05 0a 02 0a 00",
       "Hello.protocol_version: Envelope.msg: invalid wire type: LengthDelimited (expected "
       "Varint)"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_envelope(hex(c.input));
    ASSERT_FALSE(decoded.has_value()) << c.input;
    EXPECT_EQ(decoded.error().message(),
              std::string("failed to decode Protobuf message: ") + c.text)
        << c.input;
  }
}

TEST(DecodeEnvelope, StringsMustBeWellFormedUtf8) {
  struct Case {
    const char* text_hex;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"41 42 43 44 45 46 47 48 49", true},
      {"c3 a9", true},
      {"e2 82 ac", true},
      {"f0 9f 98 80", true},
      {"f4 8f bf bf", true},
      {"c0 80", false},                    // overlong NUL
      {"e0 80 80", false},                 // overlong
      {"ed a0 80", false},                 // surrogate
      {"f4 90 80 80", false},              // above U+10FFFF
      {"f5 80 80 80", false},              // invalid lead
      {"80", false},                       // lone continuation
      {"e2 82", false},                    // truncated
      {"41 41 41 41 41 41 41 c3", false},  // truncated after an ASCII run
      {"e2 28 ac", false},                 // bad continuation
  };
  for (const auto& c : cases) {
    const base::Bytes text = hex(c.text_hex);
    base::Bytes input{0x7a, static_cast<std::uint8_t>(text.size() + 2), 0x0a,
                      static_cast<std::uint8_t>(text.size())};
    input.insert(input.end(), text.begin(), text.end());
    auto decoded = decode_envelope(input);
    EXPECT_EQ(decoded.has_value(), c.valid) << c.text_hex;
    if (decoded) {
      EXPECT_EQ(std::get<ClipboardData>(decoded->msg).text, std::string(base::as_chars(text)));
    }
  }
}

TEST(DecodeEnvelope, AnEnumOutsideTheListReEncodesUnchanged) {
  const base::Bytes input = hex("aa 01 02 08 63");
  auto decoded = decode_envelope(input);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::get<Bye>(decoded->msg).reason, 99);
  base::Bytes again;
  encode_msg(*decoded, again);
  EXPECT_EQ(again, input);
}

}  // namespace
}  // namespace zentra::proto
