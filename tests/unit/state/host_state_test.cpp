/*
 * Tests the host state file. host_state_json writes a HostState as compact JSON in a fixed field
 * order. save_host_state protects that text, writes it to a temporary file and renames it over the
 * record. read_host_state refuses oversized files, unprotects the text and parses it under strict
 * rules, returning a default HostState when the file is missing. PlainProtector leaves text
 * unchanged and has switches that make protect or unprotect fail. DpapiProtector encrypts with a
 * key file kept in the directory. The tests cover exact output, parse errors, unknown keys,
 * failure paths that keep the old file, a link at the temporary name, and saves interrupted by
 * SIGKILL.
 */
#include "state/host_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "platform/data_protection.hpp"
#include "state_fixtures.hpp"

namespace zentra::state {
namespace {

using testing::PlainProtector;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The exact text of a default HostState: version 1, three nulls, a zero lockout, no pairings and
// lan_direct false.
constexpr std::string_view kNewRecord =
    R"({"version":1,"device_seed":null,"registration":null,"pin":null,)"
    R"("lockout":{"failures":0,"locked_until":0},"pairings":{"items":[]},"lan_direct":false})";

// JSON array of count numbers counting up from first and wrapping at 256; for example (3, 254)
// gives "[254,255,0]".
std::string decimal_array(std::size_t count, int first) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    out += std::to_string((first + static_cast<int>(i)) % 256);
  }
  return out + "]";
}

// The same sequence as bytes, so decimal_array(N, first) is its JSON form.
template <std::size_t N>
base::ByteArray<N> counting_bytes(int first) {
  base::ByteArray<N> out;
  for (std::size_t i = 0; i < N; ++i)
    out[i] = static_cast<std::uint8_t>((first + i) % 256);
  return out;
}

// Every field is set. The name holds a non-ASCII letter and quotes and the token holds a line
// feed, to test escaping. The PIN params {19456, 2, 1} come out as memory_kib, iterations and
// parallelism.
HostState full_state() {
  HostState state;
  state.device_seed.emplace(counting_bytes<32>(1));
  state.registration = Registration{"https://api.example",       "dev-1",    "sub-1", "Büro \"PC\"",
                                    base::SecretString("tok\n"), "cm9zdGVy", "rk-1"};
  state.pin = session::PinVerifier{
      counting_bytes<16>(100), {19456, 2, 1}, session::PinSecret(counting_bytes<32>(200))};
  state.lockout = {3, 1'700'000'123};
  state.pairings.items.push_back(session::Pairing{counting_bytes<16>(7),
                                                  session::PairingKey(counting_bytes<32>(50)),
                                                  "viewer-1", "Laptop", 10, 20});
  state.lan_direct = true;
  return state;
}

class HostStateFile : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / kHostStateFile; }
  std::filesystem::path temp() const { return dir_.path() / "host-state.tmp"; }

  // The outcome of reading a file whose plaintext is `json`.
  std::string read_outcome(std::string_view json) {
    write_text(path(), json);
    auto state = read_host_state(path(), plain_);
    return state ? "<ok>" : state.error().message();
  }

  TempDir dir_;
  PlainProtector plain_;
};

// A missing file reads as the default record without being created. Saving it writes exactly
// kNewRecord and leaves no temporary file behind.
TEST_F(HostStateFile, NewRecordIsTheFixed148ByteText) {
  EXPECT_EQ(kNewRecord.size(), 148u);
  EXPECT_EQ(host_state_json(HostState{}).chars(), kNewRecord);
  EXPECT_EQ(host_state_temp_path(path()), temp());

  auto missing = read_host_state(path(), plain_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, HostState{});
  EXPECT_FALSE(std::filesystem::exists(path()));

  ASSERT_TRUE(save_host_state(path(), plain_, *missing));
  EXPECT_EQ(read_text(path()), kNewRecord);
  EXPECT_FALSE(std::filesystem::exists(temp()));
}

// No whitespace, fields in declaration order, byte arrays as decimal lists, and `"` and the line
// feed escaped; the text reads back to an equal record.
TEST_F(HostStateFile, FullRecordIsWrittenCompactlyAndReadsBack) {
  const HostState state = full_state();
  const std::string expected =
      R"({"version":1,"device_seed":)" + decimal_array(32, 1) +
      R"(,"registration":{"server_url":"https://api.example","device_id":"dev-1",)"
      R"("user_sub":"sub-1","name":"Büro \"PC\"","device_token":"tok\n","roster_key":"cm9zdGVy",)"
      R"("roster_key_id":"rk-1"},"pin":{"salt":)" +
      decimal_array(16, 100) +
      R"(,"params":{"memory_kib":19456,"iterations":2,"parallelism":1},"w":)" +
      decimal_array(32, 200) +
      R"(},"lockout":{"failures":3,"locked_until":1700000123},)"
      R"("pairings":{"items":[{"id":)" +
      decimal_array(16, 7) + R"(,"key":)" + decimal_array(32, 50) +
      R"(,"viewer_device_id":"viewer-1","label":"Laptop","created":10,"last_used":20}]},)"
      R"("lan_direct":true})";
  EXPECT_EQ(host_state_json(state).chars(), expected);

  ASSERT_TRUE(save_host_state(path(), plain_, state));
  auto back = read_host_state(path(), plain_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, state);
}

// The field structure is checked before the version: a version-2 text missing lan_direct reports
// the missing field. Duplicate keys, wrong lengths, out-of-range or fractional integers and wrong
// types are refused. Structs are also accepted as arrays of their fields, such as the 7-element
// registration and HostState and the 1-element Pairings [[]].
TEST_F(HostStateFile, ReaderRules) {
  const std::string lockout = R"("lockout":{"failures":0,"locked_until":0})";
  const std::string pairings = R"("pairings":{"items":[]})";
  const std::string tail = lockout + "," + pairings + R"(,"lan_direct":false})";
  const std::string seed31 = decimal_array(31, 0);
  const std::string seed33 = decimal_array(33, 0);
  struct Case {
    std::string json;
    std::string_view outcome;  // "<ok>", or the message without its position
  };
  const Case cases[] = {
      {R"({"version":1,)" + tail, "<ok>"},
      {R"({"version":1,)" + lockout + "," + pairings + "}",
       "host state: missing field `lan_direct`"},
      {R"({"version":1,"lan_direct":false})", "host state: missing field `lockout`"},
      {R"({"version":2,)" + tail, "unsupported host state version 2"},
      {R"({"version":2,)" + lockout + "," + pairings + "}",
       "host state: missing field `lan_direct`"},
      {R"({"version":1,"pin":null,"pin":null,)" + tail, "host state: duplicate field `pin`"},
      {R"({"version":1,"device_seed":)" + seed31 + "," + tail,
       "host state: invalid length 31, expected an array of length 32"},
      {R"({"version":1,"device_seed":)" + seed33 + "," + tail, "host state: trailing characters"},
      {R"({"version":1,"device_seed":[256)" + decimal_array(31, 0).replace(0, 1, ",") + "," + tail,
       "host state: invalid value: integer `256`, expected u8"},
      {R"({"version":1,"device_seed":"AAAA",)" + tail,
       "host state: invalid type: string \"AAAA\", expected an array of length 32"},
      {R"({"version":1,"lockout":null,)" + pairings + R"(,"lan_direct":false})",
       "host state: invalid type: null, expected struct Lockout"},
      {R"({"version":-1,)" + tail, "host state: invalid value: integer `-1`, expected u32"},
      {R"({"version":4294967296,)" + tail,
       "host state: invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1.0,)" + tail, "host state: invalid type: floating point `1.0`, expected u32"},
      {R"({"version":1,"lockout":{"failures":0,"locked_until":18446744073709551616},)" + pairings +
           R"(,"lan_direct":false})",
       "host state: invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"version":1,)" + lockout + R"(,"pairings":{"items":"x"},"lan_direct":false})",
       "host state: invalid type: string \"x\", expected a sequence"},
      {R"({"version":1,)" + lockout + "," + pairings + R"(,"lan_direct":0})",
       "host state: invalid type: integer `0`, expected a boolean"},
      {R"({"version":1,"registration":{"server_url":"u"},)" + tail,
       "host state: missing field `device_id`"},
      {R"({"version":1,"registration":["a","b","c","d","e","f","g"],)" + tail, "<ok>"},
      {R"([1,null,null,null,[0,0],[[]],false])", "<ok>"},
      {R"([1,null,null])",
       "host state: invalid length 3, expected struct HostState with 7 elements"},
      {R"([1,null,null,null,[0,0],[],false])",
       "host state: invalid length 0, expected struct Pairings with 1 element"},
      {R"([1,null,null,null,[0,0],[[]],false,1])", "host state: trailing characters"},
      {R"({"version":1,)" + tail + " x", "host state: trailing characters"},
      {"", "host state: EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    const std::string outcome = read_outcome(c.json);
    // Version errors carry no position, so they and "<ok>" are compared whole; other messages are
    // cut before " at line ".
    if (c.outcome == "<ok>" || c.outcome.starts_with("unsupported")) {
      EXPECT_EQ(outcome, c.outcome) << c.json;
    } else {
      EXPECT_EQ(outcome.substr(0, outcome.rfind(" at line ")), c.outcome) << c.json;
    }
  }
  // The position is part of the message.
  EXPECT_EQ(read_outcome(R"({"version":1,)" + lockout + "," + pairings + "}"),
            "host state: missing field `lan_direct` at line 1 column 79");
}

// Unknown keys are skipped at any depth, including inside lockout, and key order in the file does
// not matter. Saving writes only the known fields, in the fixed order.
TEST_F(HostStateFile, UnknownKeysAreDroppedAndLanDirectIsKeptBySaving) {
  write_text(path(),
             R"({"future":{"nested":[1,[2,{"x":null}]]},"version":1,"lan_direct":true,)"
             R"("lockout":{"failures":1,"locked_until":2,"extra":[]},"pairings":{"items":[]}})");
  auto state = read_host_state(path(), plain_);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->lan_direct);
  EXPECT_EQ(state->lockout, (session::Lockout{1, 2}));
  ASSERT_TRUE(save_host_state(path(), plain_, *state));
  EXPECT_EQ(
      read_text(path()),
      R"({"version":1,"device_seed":null,"registration":null,"pin":null,)"
      R"("lockout":{"failures":1,"locked_until":2},"pairings":{"items":[]},"lan_direct":true})");
}

// Neither a parse failure nor an unprotect failure writes, touches or leaves a temporary file.
TEST_F(HostStateFile, LoadErrorsLeaveTheFileAsItWas) {
  const std::string damaged = R"({"version":1,"lan_direct":false)";
  write_text(path(), damaged);
  const auto written = std::filesystem::last_write_time(path());
  EXPECT_FALSE(read_host_state(path(), plain_));
  plain_.fail_unprotect = true;
  auto refused = read_host_state(path(), plain_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unprotect refused");
  EXPECT_EQ(read_text(path()), damaged);
  EXPECT_EQ(std::filesystem::last_write_time(path()), written);
  EXPECT_FALSE(std::filesystem::exists(temp()));

  // A read error other than "not found" is returned as it is.
  std::filesystem::remove(path());
  // A directory at the record path gives an OS read error, which is passed through as it is.
  std::filesystem::create_directory(path());
  auto folder = read_host_state(path(), plain_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");
}

// An oversized file is refused before anything is read or decrypted: a
// sparse 3 GiB file (no disk use) once crashed the host at start-up through a
// length narrowed to int, and 1 GiB took 22 s and 2 GB of memory.
TEST_F(HostStateFile, OversizedFileIsRefusedUnread) {
  // resize_file makes sparse files: 3 GiB, and one byte over the 1048576-byte limit.
  constexpr std::uintmax_t kHuge = 3ull * 1024 * 1024 * 1024;
  for (const std::uintmax_t size : {kHuge, std::uintmax_t{kMaxHostStateFileSize} + 1}) {
    SCOPED_TRACE(size);
    write_text(path(), "");
    std::filesystem::resize_file(path(), size);
    plain_.fail_unprotect = true;  // reaching the protector would change the text
    auto refused = read_host_state(path(), plain_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "host state: file is larger than 1048576 bytes");
    EXPECT_EQ(refused.error().kind(), platform::IoErrorKind::InvalidData);
    // The refusal leaves the file's size as it was.
    EXPECT_EQ(std::filesystem::file_size(path()), size);
  }
}

// A planted link at the temporary name is neither written through nor
// renamed over the record: the save makes a fresh file of its own.
TEST_F(HostStateFile, SaveDoesNotFollowALinkAtTheTemporaryName) {
  // The link points at a file whose text must survive the save.
  const auto victim = dir_.path() / "victim";
  write_text(victim, "keep");
  std::filesystem::create_symlink(victim, temp());
  ASSERT_TRUE(save_host_state(path(), plain_, full_state()));
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path()));
  EXPECT_EQ(read_host_state(path(), plain_).value(), full_state());
  // symlink_status shows that the link itself is gone, not just its target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp())));
}

TEST_F(HostStateFile, FailedSavesKeepThePreviousFile) {
  const HostState old_state = full_state();
  ASSERT_TRUE(save_host_state(path(), plain_, old_state));
  const std::string old_text = read_text(path());
  HostState new_state = full_state();
  new_state.lockout.failures = 9;

  // Protecting fails: no file is touched.
  plain_.fail_protect = true;
  auto refused = save_host_state(path(), plain_, new_state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "protect refused");
  EXPECT_EQ(read_text(path()), old_text);
  EXPECT_FALSE(std::filesystem::exists(temp()));
  plain_.fail_protect = false;

  // The temporary file cannot be created.
  std::filesystem::create_directories(temp() / "blocker");
  EXPECT_FALSE(save_host_state(path(), plain_, new_state));
  EXPECT_EQ(read_text(path()), old_text);
  std::filesystem::remove_all(temp());

  // The rename fails because the target has become a non-empty folder.
  std::filesystem::remove(path());
  // A non-empty directory at the record path makes the rename fail. The OS error is returned, and
  // the temporary file stays with the new text.
  std::filesystem::create_directories(path() / "inside");
  auto blocked = save_host_state(path(), plain_, new_state);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(path() / "inside"));
  EXPECT_EQ(read_text(temp()), host_state_json(new_state).chars());

  // The next successful save truncates and reuses the temporary file.
  std::filesystem::remove_all(path());
  ASSERT_TRUE(save_host_state(path(), plain_, old_state));
  EXPECT_EQ(read_text(path()), old_text);
  EXPECT_FALSE(std::filesystem::exists(temp()));
}

TEST_F(HostStateFile, ProtectedFileOpensOnlyOnItsOwnInstallation) {
  // The key file sits in the test directory, so each TempDir acts as a separate installation.
  DpapiProtector protector(dir_.path() / platform::kDataProtectionKeyFile);
  ASSERT_TRUE(save_host_state(path(), protector, HostState{}));
  const std::string blob = read_text(path());
  EXPECT_EQ(protector.unprotect(base::as_bytes(blob)).value().chars(), kNewRecord);

  const HostState state = full_state();
  ASSERT_TRUE(save_host_state(path(), protector, state));
  // The plaintext device id does not appear in the file, so the contents are encrypted.
  EXPECT_EQ(read_text(path()).find("dev-1"), std::string::npos);
  auto back = read_host_state(path(), protector);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, state);

  // Another installation (another key) cannot open it, and that is an error.
  TempDir elsewhere;
  DpapiProtector foreign(elsewhere.path() / platform::kDataProtectionKeyFile);
  ASSERT_TRUE(foreign.protect(base::as_bytes("x")));
  auto refused = read_host_state(path(), foreign);
  ASSERT_FALSE(refused);
  // A key that does not match is reported as InvalidData.
  EXPECT_EQ(refused.error().kind(), platform::IoErrorKind::InvalidData);

  // An empty file is not a missing one.
  write_text(path(), "");
  // Reading an empty file fails and leaves it empty, whereas a missing file gives the default
  // record.
  auto empty = read_host_state(path(), protector);
  ASSERT_FALSE(empty);
  EXPECT_EQ(read_text(path()), "");

  // Without its key the file does not open, and nothing is recreated.
  ASSERT_TRUE(save_host_state(path(), protector, state));
  std::filesystem::remove(dir_.path() / platform::kDataProtectionKeyFile);
  auto keyless = read_host_state(path(), protector);
  ASSERT_FALSE(keyless);
  // A missing key is not reported as NotFound, and the read does not create a new key file.
  EXPECT_NE(keyless.error().kind(), platform::IoErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / platform::kDataProtectionKeyFile));
}

// A host killed at any moment of a save leaves a file holding the old or the
// new record, never a torn one.
TEST_F(HostStateFile, KilledSaverLeavesOldOrNewRecord) {
  // second has 41 pairings and a different failure count, so its text is longer than first's and a
  // mixed file could not equal either.
  DpapiProtector protector(dir_.path() / platform::kDataProtectionKeyFile);
  HostState first = full_state();
  HostState second = full_state();
  second.lockout.failures = 42;
  for (int i = 0; i < 40; ++i) {
    second.pairings.items.push_back(second.pairings.items.front().clone());
  }
  ASSERT_TRUE(save_host_state(path(), protector, first));
  constexpr int kRounds = 8;
  constexpr int kMaxDelayMicros = 20'000;
  // A fixed seed makes the kill delays, 0 to 19999 µs, the same on every run.
  std::mt19937 rng(11);
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child alternates the two records until it is killed, so a kill can land at any point of
    // a save.
    if (child == 0) {
      while (true) {
        (void)save_host_state(path(), protector, second);
        (void)save_host_state(path(), protector, first);
      }
    }
    ::usleep(static_cast<useconds_t>(rng() % kMaxDelayMicros));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto state = read_host_state(path(), protector);
    ASSERT_TRUE(state) << "round " << round << ": " << state.error().message();
    EXPECT_TRUE(*state == first || *state == second) << "round " << round;
  }
}

}  // namespace
}  // namespace zentra::state
