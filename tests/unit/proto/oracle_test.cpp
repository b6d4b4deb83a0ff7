// Checks our codec against libprotobuf compiled from the same schema file:
// random messages with every field set are serialised by libprotobuf, decoded
// by us, compared field by field (through a converter that goes by field
// name) and re-encoded by us to exactly libprotobuf's bytes.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "proto/codec.hpp"
#include "proto/frame.hpp"
#include "zentra.pb.h"

namespace zentra::proto {
namespace {

namespace pb = ::zentra::v1;
using google::protobuf::FieldDescriptor;

std::string str(const base::Bytes& b) {
  return std::string(base::as_chars(b));
}
std::string str(const base::SecretBytes& b) {
  return std::string(b.chars());
}

// ---------------------------------------------------------------------------
// Our values as libprotobuf messages, field by field.

void convert(const Hello& m, pb::Hello& p) {
  p.set_protocol_version(m.protocol_version);
  p.set_kind(static_cast<pb::SessionKind>(m.kind));
  p.set_viewer_device_id(m.viewer_device_id);
  p.set_viewer_display_name(m.viewer_display_name);
  p.set_client_version(m.client_version);
  for (auto c : m.codecs)
    p.add_codecs(static_cast<pb::VideoCodec>(c));
  for (auto a : m.auth_methods)
    p.add_auth_methods(static_cast<pb::AuthMethod>(a));
  p.set_pairing_id(str(m.pairing_id));
}

void convert(const HelloAck& m, pb::HelloAck& p) {
  p.set_protocol_version(m.protocol_version);
  p.set_host_device_id(m.host_device_id);
  p.set_host_display_name(m.host_display_name);
  p.set_host_version(m.host_version);
  p.set_auth_method(static_cast<pb::AuthMethod>(m.auth_method));
  p.set_pin_salt(str(m.pin_salt));
  if (m.argon2) {
    p.mutable_argon2()->set_memory_kib(m.argon2->memory_kib);
    p.mutable_argon2()->set_iterations(m.argon2->iterations);
    p.mutable_argon2()->set_parallelism(m.argon2->parallelism);
  }
  p.set_lockout_seconds(m.lockout_seconds);
}

void convert(const AuthMessage& m, pb::AuthMessage& p) {
  if (auto* s = m.spake()) p.set_spake(str(*s));
  if (auto* c = m.confirm()) p.set_confirm(str(*c));
  if (auto* r = m.pairing_request()) p.mutable_pairing_request()->set_viewer_label(r->viewer_label);
  if (auto* g = m.pairing_grant()) {
    p.mutable_pairing_grant()->set_pairing_id(str(g->pairing_id));
    p.mutable_pairing_grant()->set_pairing_key(str(g->pairing_key));
  }
}

void convert(const AuthResult& m, pb::AuthResult& p) {
  p.set_status(static_cast<pb::AuthStatus>(m.status));
  p.set_remaining_attempts(m.remaining_attempts);
  p.set_lockout_seconds(m.lockout_seconds);
}

void convert(const DisplayList& m, pb::DisplayList& p) {
  for (const auto& d : m.displays) {
    auto* q = p.add_displays();
    q->set_id(d.id);
    q->set_name(d.name);
    q->set_x(d.x);
    q->set_y(d.y);
    q->set_width(d.width);
    q->set_height(d.height);
    q->set_dpi(d.dpi);
    q->set_primary(d.primary);
  }
  p.set_active_id(m.active_id);
}

void convert(const SelectDisplay& m, pb::SelectDisplay& p) {
  p.set_id(m.id);
}

void convert(const VideoConfig& m, pb::VideoConfig& p) {
  p.set_codec(static_cast<pb::VideoCodec>(m.codec));
  p.set_width(m.width);
  p.set_height(m.height);
  p.set_fps(m.fps);
  p.set_bitrate_kbps(m.bitrate_kbps);
  p.set_hardware(m.hardware);
  p.set_encoder_name(m.encoder_name);
  p.set_display_id(m.display_id);
}

void convert(const VideoFrame& m, pb::VideoFrame& p) {
  p.set_sequence(m.sequence);
  p.set_capture_time_us(m.capture_time_us);
  p.set_keyframe(m.keyframe);
  p.set_data(str(m.data));
}

void convert(const KeyframeRequest& m, pb::KeyframeRequest& p) {
  p.set_last_good_sequence(m.last_good_sequence);
}

void convert(const QualityHint& m, pb::QualityHint& p) {
  p.set_max_fps(m.max_fps);
  p.set_max_bitrate_kbps(m.max_bitrate_kbps);
  p.set_max_width(m.max_width);
  p.set_max_height(m.max_height);
}

void convert(const PointerEvent& m, pb::PointerEvent& p) {
  p.set_display_id(m.display_id);
  p.set_x(m.x);
  p.set_y(m.y);
  p.set_button(static_cast<pb::PointerButton>(m.button));
  p.set_pressed(m.pressed);
  p.set_wheel_x(m.wheel_x);
  p.set_wheel_y(m.wheel_y);
}

void convert(const KeyEvent& m, pb::KeyEvent& p) {
  p.set_scancode(m.scancode);
  p.set_extended(m.extended);
  p.set_pressed(m.pressed);
  p.set_lock_state(m.lock_state);
  p.set_text(m.text);
}

void convert(const CursorShape& m, pb::CursorShape& p) {
  p.set_id(m.id);
  p.set_width(m.width);
  p.set_height(m.height);
  p.set_hotspot_x(m.hotspot_x);
  p.set_hotspot_y(m.hotspot_y);
  p.set_rgba(str(m.rgba));
}

void convert(const CursorPosition& m, pb::CursorPosition& p) {
  p.set_display_id(m.display_id);
  p.set_x(m.x);
  p.set_y(m.y);
  p.set_visible(m.visible);
}

void convert(const ClipboardData& m, pb::ClipboardData& p) {
  p.set_text(m.text);
}

void convert(const SpecialAction& m, pb::SpecialAction& p) {
  p.set_kind(static_cast<pb::SpecialActionKind>(m.kind));
}

void convert(const Stats& m, pb::Stats& p) {
  p.set_rtt_ms(m.rtt_ms);
  p.set_fps(m.fps);
  p.set_bitrate_kbps(m.bitrate_kbps);
  p.set_decode_ms(m.decode_ms);
  p.set_frames_dropped(m.frames_dropped);
}

template <class M, class P>
void convert_ping(const M& m, P& p) {
  p.set_nonce(m.nonce);
  p.set_sent_time_us(m.sent_time_us);
}
void convert(const Ping& m, pb::Ping& p) {
  convert_ping(m, p);
}
void convert(const Pong& m, pb::Pong& p) {
  convert_ping(m, p);
}

void convert(const Notice& m, pb::Notice& p) {
  p.set_kind(static_cast<pb::NoticeKind>(m.kind));
  p.set_message(m.message);
}

void convert(const Bye& m, pb::Bye& p) {
  p.set_reason(static_cast<pb::ByeReason>(m.reason));
  p.set_resume_token(str(m.resume_token));
}

// Each member goes to the libprotobuf member of the same name.
template <class T, class P>
void convert_member(const Envelope& e, P* (pb::Envelope::*mutable_member)(), pb::Envelope& p) {
  if (const T* m = std::get_if<T>(&e.msg)) convert(*m, *(p.*mutable_member)());
}

pb::Envelope convert(const Envelope& e) {
  pb::Envelope p;
  convert_member<Hello>(e, &pb::Envelope::mutable_hello, p);
  convert_member<HelloAck>(e, &pb::Envelope::mutable_hello_ack, p);
  convert_member<AuthMessage>(e, &pb::Envelope::mutable_auth_message, p);
  convert_member<AuthResult>(e, &pb::Envelope::mutable_auth_result, p);
  convert_member<DisplayList>(e, &pb::Envelope::mutable_display_list, p);
  convert_member<SelectDisplay>(e, &pb::Envelope::mutable_select_display, p);
  convert_member<VideoConfig>(e, &pb::Envelope::mutable_video_config, p);
  convert_member<VideoFrame>(e, &pb::Envelope::mutable_video_frame, p);
  convert_member<KeyframeRequest>(e, &pb::Envelope::mutable_keyframe_request, p);
  convert_member<QualityHint>(e, &pb::Envelope::mutable_quality_hint, p);
  convert_member<PointerEvent>(e, &pb::Envelope::mutable_pointer_event, p);
  convert_member<KeyEvent>(e, &pb::Envelope::mutable_key_event, p);
  convert_member<CursorShape>(e, &pb::Envelope::mutable_cursor_shape, p);
  convert_member<CursorPosition>(e, &pb::Envelope::mutable_cursor_position, p);
  convert_member<ClipboardData>(e, &pb::Envelope::mutable_clipboard_data, p);
  convert_member<SpecialAction>(e, &pb::Envelope::mutable_special_action, p);
  convert_member<Stats>(e, &pb::Envelope::mutable_stats, p);
  convert_member<Ping>(e, &pb::Envelope::mutable_ping, p);
  convert_member<Pong>(e, &pb::Envelope::mutable_pong, p);
  convert_member<Notice>(e, &pb::Envelope::mutable_notice, p);
  convert_member<Bye>(e, &pb::Envelope::mutable_bye, p);
  return p;
}

// ---------------------------------------------------------------------------
// Random libprotobuf messages through reflection: every singular field gets a
// non-zero value drawn from the whole range of its type (so negative int32
// and enum values, 64-bit values and multi-byte UTF-8 all occur), repeated
// fields get one to three elements, a oneof gets a random member.

class Filler {
 public:
  explicit Filler(std::uint32_t seed) : rng_(seed) {}

  void fill(google::protobuf::Message& m) {
    const auto* d = m.GetDescriptor();
    for (int i = 0; i < d->oneof_decl_count(); ++i) {
      const auto* oneof = d->oneof_decl(i);
      if (oneof->is_synthetic()) continue;
      set_one(m, oneof->field(pick(oneof->field_count())));
    }
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      if (f->real_containing_oneof() != nullptr) continue;
      if (f->is_repeated()) {
        const int n = 1 + pick(3);
        for (int k = 0; k < n; ++k)
          add_one(m, f);
      } else {
        set_one(m, f);
      }
    }
  }

  // Fills the envelope with the given member (a field number).
  void fill_envelope(pb::Envelope& e, int member) {
    set_one(e, pb::Envelope::descriptor()->FindFieldByNumber(member));
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  std::uint64_t nonzero64() {
    // Mix small and large magnitudes so every varint length shows up.
    std::uint64_t v = rng_() >> (rng_() % 64);
    return v == 0 ? 1 : v;
  }

  std::string text() {
    static const char* const kPieces[] = {
        "a", "Z", "0", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f"};
    std::string out;
    const int n = 1 + pick(40);
    for (int i = 0; i < n; ++i)
      out += kPieces[pick(std::size(kPieces))];
    return out;
  }

  std::string bytes() {
    std::string out(static_cast<std::size_t>(1 + pick(300)), '\0');
    for (auto& c : out)
      c = static_cast<char>(rng_());
    return out;
  }

  void set_one(google::protobuf::Message& m, const FieldDescriptor* f) {
    const auto* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        r->SetInt32(&m, f, static_cast<std::int32_t>(nonzero64()));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(&m, f, static_cast<std::uint32_t>(nonzero64()) | 1u);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(&m, f, nonzero64());
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(&m, f, true);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        r->SetEnumValue(&m, f, static_cast<int>(nonzero64()) | 1);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->SetString(&m, f, f->type() == FieldDescriptor::TYPE_STRING ? text() : bytes());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Sometimes an empty nested message, to check presence without fields.
        if (pick(4) == 0) {
          r->MutableMessage(&m, f);
        } else {
          fill(*r->MutableMessage(&m, f));
        }
        break;
      default:
        FAIL() << "field type the schema does not use: " << f->full_name();
    }
  }

  void add_one(google::protobuf::Message& m, const FieldDescriptor* f) {
    const auto* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_ENUM:
        r->AddEnumValue(&m, f, static_cast<int>(nonzero64()));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        fill(*r->AddMessage(&m, f));
        break;
      default:
        FAIL() << "repeated field type the schema does not use: " << f->full_name();
    }
  }

  std::mt19937_64 rng_;
};

using google::protobuf::util::MessageDifferencer;

constexpr int kRoundsPerMember = 40;

TEST(Oracle, RandomMessagesOfEveryMemberAgreeWithLibprotobuf) {
  Filler filler(0x5eed);
  for (int member = 1; member <= static_cast<int>(kMsgMembers); ++member) {
    for (int round = 0; round < kRoundsPerMember; ++round) {
      pb::Envelope theirs;
      filler.fill_envelope(theirs, member);
      std::string theirs_bytes;
      ASSERT_TRUE(theirs.SerializeToString(&theirs_bytes));

      auto ours = decode_envelope(base::as_bytes(theirs_bytes));
      ASSERT_TRUE(ours.has_value()) << ours.error().message() << "\n" << theirs.DebugString();
      ASSERT_EQ(ours->msg.index(), static_cast<std::size_t>(member));

      // Same values, field by field.
      pb::Envelope back = convert(*ours);
      std::string diff;
      MessageDifferencer differ;
      differ.ReportDifferencesToString(&diff);
      EXPECT_TRUE(differ.Compare(theirs, back)) << diff;

      // Same bytes, and the computed length is the written length.
      base::Bytes ours_bytes;
      encode_msg(*ours, ours_bytes);
      EXPECT_EQ(base::as_chars(ours_bytes), theirs_bytes) << theirs.DebugString();
      EXPECT_EQ(encoded_len(*ours), ours_bytes.size());

      // libprotobuf reads our frame body back to the original.
      const base::Bytes frame = encode_frame(*ours);
      pb::Envelope reparsed;
      const std::size_t prefix = frame.size() - ours_bytes.size();
      ASSERT_TRUE(
          reparsed.ParseFromArray(frame.data() + prefix, static_cast<int>(ours_bytes.size())));
      EXPECT_TRUE(MessageDifferencer::Equals(theirs, reparsed));

      // A deep copy is equal and independent of the source.
      Envelope copy = clone_envelope(*ours);
      EXPECT_EQ(copy, *ours);
    }
  }
}

// libprotobuf's own merge of concatenated messages is the reference for ours.
TEST(Oracle, ConcatenatedMessagesMergeLikeLibprotobuf) {
  Filler filler(0xc0ffee);
  for (int member = 1; member <= static_cast<int>(kMsgMembers); ++member) {
    // The same member twice (merged), then another member (replaced).
    const int next = member % static_cast<int>(kMsgMembers) + 1;
    for (int other : {member, next}) {
      pb::Envelope first;
      pb::Envelope second;
      filler.fill_envelope(first, member);
      filler.fill_envelope(second, other);
      const std::string joined = first.SerializeAsString() + second.SerializeAsString();

      pb::Envelope expected;
      ASSERT_TRUE(expected.ParseFromString(joined));
      auto ours = decode_envelope(base::as_bytes(joined));
      ASSERT_TRUE(ours.has_value()) << ours.error().message();
      std::string diff;
      MessageDifferencer differ;
      differ.ReportDifferencesToString(&diff);
      EXPECT_TRUE(differ.Compare(expected, convert(*ours))) << diff;
    }
  }
}

}  // namespace
}  // namespace zentra::proto
