/*
 * Checks the SPAKE2 exchange: the identity strings that carry the method and channel binding,
 * interoperation with the python3-spake2 library run as a separate process, agreement between our
 * own two sides, rejection of unusable peer messages, and exact tag comparison. spake_start yields
 * a message and a state. The state is moved into spake_finish together with the peer's message,
 * and this gives keys holding our own tag, the tag expected from the peer, and a session key.
 * tags_equal then checks a received tag against those keys. A mismatched password, method or
 * binding does not make spake_finish fail; it shows only as disagreeing tags and differing session
 * keys.
 */
#include "session/pake.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/random.hpp"

namespace zentra::session {
namespace {

using base::Bytes;
using base::to_hex;

// These method values are passed to spake_start and the identity functions, and the method byte is
// embedded in both identities.
constexpr std::uint8_t kPin = 1;
constexpr std::uint8_t kPairing = 2;

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Reads two hex digits at a time; a trailing odd digit is ignored, and a non-hex pair makes
  // std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

base::ByteArray<32> fixed(std::uint8_t value) {
  base::ByteArray<32> out;
  out.fill(value);
  return out;
}

// One exchange run by the independent peer (tests/tools/spake2_peer.py).
struct PeerJob {
  char side;
  base::ByteArray<32> password;
  std::uint8_t method;
  ChannelBinding binding;
  Bytes seed;
  std::optional<Bytes> peer_message;
};

// Empty tags and key mean the peer only produced its message; error holds the single word the peer
// reported on failure.
struct PeerResult {
  Bytes message;
  Bytes own_tag;
  Bytes peer_tag;
  Bytes session_key;
  std::string error;
};

// m and n are the constants the peer reports, and they are compared with kSpakeM and kSpakeN.
struct PeerRun {
  Bytes m;
  Bytes n;
  std::vector<PeerResult> results;
};

// Runs the jobs through Debian's python3-spake2 in one interpreter start.
PeerRun run_peer(const std::vector<PeerJob>& jobs) {
  const auto dir = std::filesystem::temp_directory_path();
  // A random tag in the file names keeps separate test runs from sharing files.
  const std::string tag = std::to_string(base::random_u64());
  const auto jobs_path = dir / ("spake2-jobs-" + tag);
  const auto out_path = dir / ("spake2-out-" + tag);
  {
    std::ofstream f(jobs_path);
    for (const PeerJob& j : jobs) {
      // The field order is side, password, method in decimal, binding, seed, then the optional
      // peer message; every field except the method is in hex.
      f << j.side << ' ' << to_hex(j.password) << ' ' << int{j.method} << ' ' << to_hex(j.binding)
        << ' ' << to_hex(j.seed);
      if (j.peer_message) f << ' ' << to_hex(*j.peer_message);
      f << '\n';
    }
  }
  const std::string command = "/usr/bin/python3 '" ZENTRA_SOURCE_DIR
                              "/tests/tools/spake2_peer.py' '" +
                              jobs_path.string() + "' '" + out_path.string() + "'";
  const int status = std::system(command.c_str());
  std::filesystem::remove(jobs_path);
  PeerRun run;
  EXPECT_EQ(status, 0) << "the python3-spake2 peer failed: " << command;
  std::ifstream in(out_path);
  std::string line;
  std::string word;
  // The first output line is a label word followed by M and N in hex.
  if (std::getline(in, line)) {
    std::istringstream params(line);
    std::string m;
    std::string n;
    params >> word >> m >> n;
    run.m = from_hex(m);
    run.n = from_hex(n);
  }
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    PeerResult r;
    std::string message;
    std::string second;
    fields >> message >> second;
    r.message = from_hex(message);
    // Each later line starts with the message. It is followed by "error" and a word, by the own
    // tag, peer tag and session key, or by nothing for a first-round job.
    if (second == "error") {
      fields >> r.error;
    } else if (!second.empty()) {
      std::string peer_tag;
      std::string session_key;
      fields >> peer_tag >> session_key;
      r.own_tag = from_hex(second);
      r.peer_tag = from_hex(peer_tag);
      r.session_key = from_hex(session_key);
    }
    run.results.push_back(std::move(r));
  }
  std::filesystem::remove(out_path);
  EXPECT_EQ(run.results.size(), jobs.size());
  // Resizing to the job count keeps lookups by job position in range even when the peer wrote too
  // few lines; the mismatch is already reported above.
  run.results.resize(jobs.size());
  return run;
}

Bytes bytes_of(const SpakeMessage& m) {
  return Bytes(m.begin(), m.end());
}
Bytes bytes_of(const base::SecretArray<32>& s) {
  return Bytes(s.view().begin(), s.view().end());
}

TEST(Spake, IdentitiesCarryMethodAndBinding) {
  const ChannelBinding binding = fixed(0xab);
  const Bytes viewer = viewer_identity(kPin, binding);
  const Bytes host = host_identity(kPin, binding);
  // The viewer identity is the 17-byte "zentra/v1/viewer/" prefix, the method byte, '/' and the
  // 32-byte binding: 17 + 1 + 1 + 32 = 51. The host prefix is 15 bytes, which gives 49.
  ASSERT_EQ(viewer.size(), 51u);
  ASSERT_EQ(host.size(), 49u);
  EXPECT_EQ(std::string(viewer.begin(), viewer.begin() + 17), "zentra/v1/viewer/");
  EXPECT_EQ(viewer[17], 0x01);
  EXPECT_EQ(viewer[18], '/');
  EXPECT_EQ(std::string(host.begin(), host.begin() + 15), "zentra/v1/host/");
  EXPECT_EQ(host[15], 0x01);
  EXPECT_EQ(host[16], '/');
  EXPECT_EQ(Bytes(host.end() - 32, host.end()), Bytes(binding.begin(), binding.end()));
}

// The host (side B) against the library's side A, and our side A against the
// library's side B; a peer with another password, method or binding must fail
// the confirmation.
TEST(Spake, InteroperatesWithIndependentImplementation) {
  const auto password = fixed(0x11);
  const ChannelBinding binding = fixed(0x22);
  struct Variant {
    const char* name;
    base::ByteArray<32> peer_password;
    std::uint8_t peer_method;
    ChannelBinding peer_binding;
    bool agree;
  };
  // Only the peer's inputs vary, while our side always uses password, kPin and binding, so agree
  // says whether both ends should finish with matching tags and session keys.
  const Variant variants[] = {
      {"same inputs", password, kPin, binding, true},
      {"wrong password", fixed(0x12), kPin, binding, false},
      {"wrong method", password, kPairing, binding, false},
      {"wrong binding", password, kPin, fixed(0x23), false},
  };

  // Round 1: the library's side A messages.
  std::vector<PeerJob> firsts;
  // Each variant gets its own 8-byte seed filled with its index, so round 2 can rerun the same
  // side A and expect the same message.
  for (std::size_t i = 0; i < std::size(variants); ++i) {
    const Variant& v = variants[i];
    firsts.push_back({'A', v.peer_password, v.peer_method, v.peer_binding,
                      Bytes(8, static_cast<std::uint8_t>(i)), std::nullopt});
  }
  const PeerRun round1 = run_peer(firsts);
  // Our M and N must equal the library's, or no exchange could agree.
  EXPECT_EQ(round1.m, Bytes(kSpakeM.begin(), kSpakeM.end()));
  EXPECT_EQ(round1.n, Bytes(kSpakeN.begin(), kSpakeN.end()));

  // Our host answers each; round 2 finishes the library's side A and runs the
  // library's side B against our side A.
  std::vector<SpakeKeys> host_keys;
  std::vector<SpakeKeys> viewer_keys;
  std::vector<SpakeState> viewer_states;
  std::vector<PeerJob> seconds;
  for (std::size_t i = 0; i < std::size(variants); ++i) {
    const Variant& v = variants[i];
    SpakeStart host = spake_start(true, kPin, password, binding);
    // spake_finish succeeds even for the mismatched variants; the disagreement only appears when
    // the tags are compared below.
    auto keys = spake_finish(std::move(host.state), round1.results[i].message);
    ASSERT_TRUE(keys.has_value()) << v.name;
    host_keys.push_back(std::move(*keys));
    // The same A job is repeated with the host's message attached so that the library finishes its
    // side A. seconds interleaves it with a side B job, so results 2*i and 2*i+1 belong to variant
    // i.
    PeerJob finish_a = firsts[i];
    finish_a.peer_message = bytes_of(host.message);
    seconds.push_back(finish_a);

    SpakeStart viewer = spake_start(false, kPin, password, binding);
    seconds.push_back({'B', v.peer_password, v.peer_method, v.peer_binding, Bytes(8, 0x80),
                       bytes_of(viewer.message)});
    // The viewer states wait until round 2 supplies the message from the library's side B.
    viewer_states.push_back(std::move(viewer.state));
  }
  const PeerRun round2 = run_peer(seconds);

  for (std::size_t i = 0; i < std::size(variants); ++i) {
    const Variant& v = variants[i];
    const PeerResult& lib_a = round2.results[2 * i];
    const PeerResult& lib_b = round2.results[2 * i + 1];
    ASSERT_TRUE(lib_a.error.empty() && lib_b.error.empty()) << v.name << lib_a.error << lib_b.error;
    // If the library's side A did not repeat its round-one message, the host's keys would belong
    // to a different exchange.
    EXPECT_EQ(lib_a.message, round1.results[i].message) << v.name << ": peer not repeatable";

    const SpakeKeys& host = host_keys[i];
    // Checks both directions: the host accepts the library's tag, the library expected exactly the
    // host's own tag, and the session keys match.
    EXPECT_EQ(tags_equal(host, lib_a.own_tag).has_value(), v.agree) << v.name;
    EXPECT_EQ(lib_a.peer_tag == bytes_of(host.own_tag), v.agree) << v.name;
    EXPECT_EQ(lib_a.session_key == bytes_of(host.session_key), v.agree) << v.name;

    auto viewer = spake_finish(std::move(viewer_states[i]), lib_b.message);
    ASSERT_TRUE(viewer.has_value()) << v.name;
    EXPECT_EQ(tags_equal(*viewer, lib_b.own_tag).has_value(), v.agree) << v.name;
    EXPECT_EQ(lib_b.peer_tag == bytes_of(viewer->own_tag), v.agree) << v.name;
    EXPECT_EQ(lib_b.session_key == bytes_of(viewer->session_key), v.agree) << v.name;
  }
}

TEST(Spake, OwnSidesAgreeOnlyOnIdenticalInputs) {
  const auto password = fixed(0x33);
  const ChannelBinding binding = fixed(0x44);
  struct Case {
    const char* name;
    base::ByteArray<32> viewer_password;
    std::uint8_t viewer_method;
    ChannelBinding viewer_binding;
    bool agree;
  };
  const Case cases[] = {
      {"same inputs", password, kPin, binding, true},
      {"wrong password", fixed(0x34), kPin, binding, false},
      {"wrong method", password, 3, binding, false},
      {"relayed channel", password, kPin, fixed(0x45), false},
  };
  for (const Case& c : cases) {
    SpakeStart host = spake_start(true, kPin, password, binding);
    SpakeStart viewer = spake_start(false, c.viewer_method, c.viewer_password, c.viewer_binding);
    EXPECT_EQ(host.message[0], kSideB);
    EXPECT_EQ(viewer.message[0], kSideA);
    auto host_keys = spake_finish(std::move(host.state), viewer.message);
    auto viewer_keys = spake_finish(std::move(viewer.state), host.message);
    // spake_finish accepts the peer's message in every case, so any disagreement shows only in the
    // tags and the session key.
    ASSERT_TRUE(host_keys && viewer_keys) << c.name;
    EXPECT_EQ(tags_equal(*host_keys, viewer_keys->own_tag.view()).has_value(), c.agree) << c.name;
    EXPECT_EQ(tags_equal(*viewer_keys, host_keys->own_tag.view()).has_value(), c.agree) << c.name;
    EXPECT_EQ(host_keys->session_key == viewer_keys->session_key, c.agree) << c.name;
  }
}

TEST(Spake, UnusablePeerMessagesAreMalformed) {
  const auto password = fixed(0x55);
  const ChannelBinding binding = fixed(0x66);
  SpakeStart viewer = spake_start(false, kPin, password, binding);
  // good is the viewer's 33-byte message (side byte plus element), as the 32- and 34-byte cases
  // below imply.
  const Bytes good = bytes_of(viewer.message);
  SpakeStart other_host = spake_start(true, kPin, password, binding);

  auto with_first = [&](std::uint8_t first) {
    Bytes m = good;
    m[0] = first;
    return m;
  };
  // Putting kSideA before the 32-byte encoding leaves the element itself as the only fault.
  auto with_element = [&](std::string_view hex) {
    Bytes m = from_hex(hex);
    m.insert(m.begin(), kSideA);
    return m;
  };
  Bytes longer = good;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes message;
  };
  // The cases cover wrong lengths, side bytes other than kSideA (including a genuine host
  // message), and the element encodings named in each case; every one must give the same error
  // text.
  const Case cases[] = {
      {"32 bytes", Bytes(good.begin(), good.end() - 1)},
      {"34 bytes", longer},
      {"host side byte", with_first(kSideB)},
      {"symmetric side byte", with_first(0x53)},
      {"host message reflected", bytes_of(other_host.message)},
      {"not on the curve",
       with_element("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")},
      {"neutral element",
       with_element("0100000000000000000000000000000000000000000000000000000000000000")},
      {"small-order point",
       with_element("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    // A fresh host is needed for each case because spake_finish consumes the state.
    SpakeStart host = spake_start(true, kPin, password, binding);
    auto keys = spake_finish(std::move(host.state), c.message);
    ASSERT_FALSE(keys.has_value()) << c.name;
    EXPECT_EQ(keys.error().message(), "malformed SPAKE2 message") << c.name;
  }
}

TEST(Spake, TagComparisonNeedsExactlyThePeerTag) {
  const auto password = fixed(0x77);
  const ChannelBinding binding = fixed(0x88);
  SpakeStart host = spake_start(true, kPairing, password, binding);
  SpakeStart viewer = spake_start(false, kPairing, password, binding);
  auto keys = spake_finish(std::move(host.state), viewer.message);
  ASSERT_TRUE(keys.has_value());
  // peer_tag is the tag the host expects from the viewer. The cases change it by one bit, by
  // length, or replace it with the host's own tag, which must be refused so that a reflected tag
  // is not accepted.
  const Bytes tag = bytes_of(keys->peer_tag);

  Bytes flipped = tag;
  flipped[31] ^= 0x01;
  Bytes longer = tag;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes received;
    bool equal;
  };
  const Case cases[] = {
      {"exact", tag, true},
      {"last bit flipped", flipped, false},
      {"31 bytes", Bytes(tag.begin(), tag.end() - 1), false},
      {"33 bytes with matching prefix", longer, false},
      {"own tag", bytes_of(keys->own_tag), false},
      {"empty", Bytes{}, false},
  };
  for (const Case& c : cases) {
    auto result = tags_equal(*keys, c.received);
    EXPECT_EQ(result.has_value(), c.equal) << c.name;
    // Every refusal carries the same message, whatever the kind of mismatch.
    if (!result) {
      EXPECT_EQ(result.error().message(),
                "key confirmation failed (wrong secret or tampered channel)");
    }
  }
}

}  // namespace
}  // namespace zentra::session
