// The host-state file under faults from outside: a saving process killed at
// any moment, and a disk that fills up under a save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/sha256.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "state/host_state_store.hpp"
#include "state_fixtures.hpp"

namespace zentra::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* kPin = "246810";
// Generous: CI may be a small shared machine.
constexpr auto kWaitLimit = 20s;

std::string digest(base::ByteView plaintext) {
  return base::to_hex(crypto::sha256(plaintext));
}

// The SHA-256 of the record's plaintext in `file` (the state file or its
// temporary), or the error that kept the file from being read or opened.
std::string file_digest(const fs::path& dir, const char* file = kHostStateFile) {
  auto blob = platform::read_file(dir / file);
  if (!blob) return "read: " + blob.error().message();
  DpapiProtector protector(dir / platform::kDataProtectionKeyFile);
  auto plaintext = protector.unprotect(*blob);
  if (!plaintext) return "unprotect: " + plaintext.error().message();
  return digest(plaintext->view());
}

// Lines of a child's standard output, read without blocking for ever.
class LineReader {
 public:
  explicit LineReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  // Waits until a whole line has come in, or the pipe has closed, or the
  // limit has passed; false unless a line came.
  bool wait_line(std::chrono::milliseconds limit) {
    return wait_until([&] { return buffer_.find('\n') != std::string::npos; }, limit);
  }
  // The same for the line `wanted`.
  bool wait_for(const std::string& wanted, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          const auto all = lines();
          return std::ranges::find(all, wanted) != all.end();
        },
        limit);
  }
  // Everything up to the end of the pipe.
  void drain() {
    while (read_some(static_cast<int>(std::chrono::milliseconds(kWaitLimit).count()))) {
    }
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = buffer_.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(buffer_.substr(start, end - start));
    return out;
  }

 private:
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // False at the end of the pipe or after waiting `timeout_ms` in vain.
  bool read_some(int timeout_ms) {
    pollfd ready{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, timeout_ms) <= 0) return false;
    char chunk[4096];
    const ssize_t got = ::read(fd_.get(), chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  platform::UniqueFd fd_;
  std::string buffer_;
};

constexpr const char* kHostStateTemp = "host-state.tmp";

// Where a round kills the saver: at a random moment, or right after a step
// of one of its saves that the saver announces and then stays at.
enum class KillAt { random_moment, temporary_written, renamed };

const char* step_of(KillAt at) {
  return at == KillAt::temporary_written ? "written" : "renamed";
}

// What the saver's announcements say about the file: the record of its last
// save that replaced the file (else the one there before it started), and the
// record of a save under way when it was killed.
struct Announced {
  std::string in_place;
  std::optional<std::string> under_way;
};

Announced follow_announcements(const std::vector<std::string>& lines, std::string before) {
  constexpr std::string_view kRecord = "record ";
  Announced announced{.in_place = std::move(before), .under_way = {}};
  for (const auto& line : lines) {
    if (line.starts_with(kRecord)) {
      announced.under_way = line.substr(kRecord.size());
    } else if (line.starts_with("renamed ") && announced.under_way) {
      announced.in_place = *announced.under_way;
      announced.under_way.reset();
    }
  }
  return announced;
}

// A saver (its PIN, registrations, pairing grants, lock-out failures, each saved)
// is killed with SIGKILL again and again on the same folder: in turn at a
// random moment, right after a save's temporary file is complete (before its
// rename), and right after the rename, at saves chosen at random. After every
// kill the file must load and hold the record it had before or one the saver
// announced, never a torn one; where the kill point is known, exactly the
// record of the last finished save.
TEST(HostStateKilledSaver, FileHoldsAnAnnouncedRecordAfterEveryKill) {
  // As many rounds as fit the time budget, within these bounds: a slow
  // machine runs fewer, never too few, and every kind of kill in each third.
  constexpr int kMinRounds = 24;
  constexpr int kMaxRounds = 99;
  constexpr auto kTimeBudget = 4s;
  constexpr int kMaxDelayMicros = 25'000;
  constexpr unsigned kStopSaves = 20;
  constexpr unsigned kSeed = 20261214;
  constexpr KillAt kKinds[] = {KillAt::random_moment, KillAt::temporary_written, KillAt::renamed};
  TempDir dir;
  DpapiProtector protector(dir.path() / platform::kDataProtectionKeyFile);
  HostState first;
  first.lan_direct = true;  // the saver never changes it
  ASSERT_TRUE(save_host_state(dir.path() / kHostStateFile, protector, first));
  {
    // The PIN's key derivation runs here, once: in the saver it would take
    // most of a round, seconds on a busy machine under a sanitizer.
    auto store = load_host_state(
        dir.path() / kHostStateFile,
        std::make_unique<DpapiProtector>(dir.path() / platform::kDataProtectionKeyFile));
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->set_pin(kPin));
  }

  asio::io_context context;
  std::mt19937 rng(kSeed);
  std::set<std::string> seen;
  const auto budget_end = std::chrono::steady_clock::now() + kTimeBudget;
  for (int round = 0; round < kMaxRounds; ++round) {
    if (round >= kMinRounds && std::chrono::steady_clock::now() > budget_end) break;
    const KillAt kill_at = kKinds[round % std::size(kKinds)];
    const std::string stop_save = std::to_string(1 + rng() % kStopSaves);
    SCOPED_TRACE("round " + std::to_string(round) + ": " +
                 (kill_at == KillAt::random_moment
                      ? std::string("random moment")
                      : std::string("after ") + step_of(kill_at) + " " + stop_save));
    const std::string before = file_digest(dir.path());
    platform::Command command{.program = ZENTRA_HOST_STATE_SAVER,
                              .args = {dir.path().string()},
                              .stdout_mode = platform::Stdio::pipe,
                              .stderr_mode = platform::Stdio::inherit};
    if (kill_at != KillAt::random_moment)
      command.args.insert(command.args.end(), {step_of(kill_at), stop_save});
    std::optional<platform::Child> child;
    {
      auto spawned = platform::spawn(context.get_executor(), command);
      ASSERT_TRUE(spawned) << spawned.error().message();
      child.emplace(std::move(*spawned));
    }
    LineReader out(platform::UniqueFd(child->take_stdout()->release()));
    if (kill_at == KillAt::random_moment) {
      // From its first announcement on the saver does nothing but change and save.
      ASSERT_TRUE(out.wait_line(kWaitLimit)) << "the saver announced no record";
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % kMaxDelayMicros));
    } else {
      ASSERT_TRUE(out.wait_for(std::string(step_of(kill_at)) + " " + stop_save, kWaitLimit))
          << "the saver did not reach its stop";
    }
    auto status = child->try_wait();
    ASSERT_TRUE(status && !*status) << "the saver ended on its own";
    ASSERT_TRUE(child->kill());
    child.reset();  // reaps it
    out.drain();
    const Announced announced = follow_announcements(out.lines(), before);

    auto loaded = read_host_state(dir.path() / kHostStateFile, protector);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(loaded->lan_direct);
    const std::string found = file_digest(dir.path());
    if (kill_at == KillAt::random_moment) {
      // Killed before or after the rename of the save under way.
      ASSERT_TRUE(found == announced.in_place || found == announced.under_way)
          << "a record nobody saved: " << found;
    } else {
      ASSERT_EQ(found, announced.in_place) << "not the record of the last finished save";
    }
    if (kill_at == KillAt::temporary_written) {
      // Killed mid-write: the complete new record waits beside the file.
      ASSERT_TRUE(announced.under_way);
      EXPECT_EQ(file_digest(dir.path(), kHostStateTemp), *announced.under_way);
    }
    if (kill_at == KillAt::renamed) {
      EXPECT_FALSE(fs::exists(dir.path() / kHostStateTemp));
    }
    seen.insert(found);
  }
  // The kills landed at different points of the saver's work.
  EXPECT_GT(seen.size(), 1u);
}

// How a test makes the disk full for the saves of one child process.
struct FullDisk {
  const char* name;
  // Prepares the child for `dir`; false when this way is not available here.
  std::function<bool(const fs::path& dir)> prepare;
  // Makes any further growth of the folder's files fail, and undoes that.
  std::function<void(const fs::path& dir)> fill;
  std::function<void(const fs::path& dir)> make_room;
  const char* error;
};

constexpr const char* kFiller = "filler";
constexpr std::size_t kTmpfsSize = 64 * 1024;

// A private tmpfs of kTmpfsSize on `dir`, in a user and mount namespace of
// the child's own: needs no privileges where unprivileged namespaces are allowed.
bool mount_small_tmpfs(const fs::path& dir) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  auto write_proc = [](const char* file, const std::string& text) {
    platform::UniqueFd fd(::open(file, O_WRONLY | O_CLOEXEC));
    return fd.get() >= 0 &&
           ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  if (!write_proc("/proc/self/setgroups", "deny") ||
      !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = "size=" + std::to_string(kTmpfsSize);
  return ::mount("zentra-test", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

void fill_tmpfs(const fs::path& dir) {
  platform::UniqueFd filler(
      ::open((dir / kFiller).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const std::string block(512, 'x');
  while (::write(filler.get(), block.data(), block.size()) > 0) {
  }
  // Whatever is left is less than a block: fill that up byte by byte.
  while (::write(filler.get(), "x", 1) > 0) {
  }
}

// The file-size limit set at the size of the record now on disk: a bigger
// record cannot be written (EFBIG once SIGXFSZ is ignored), the same as a
// disk without room for it.
void limit_file_size(const fs::path& dir) {
  std::error_code ec;
  const auto size = fs::file_size(dir / kHostStateFile, ec);
  const rlimit limit{.rlim_cur = ec ? 0 : size, .rlim_max = RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

void lift_file_size_limit(const fs::path&) {
  const rlimit none{.rlim_cur = RLIM_INFINITY, .rlim_max = RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &none);
}

const FullDisk kFullDisks[] = {
    {"small tmpfs", mount_small_tmpfs, fill_tmpfs,
     [](const fs::path& dir) { fs::remove(dir / kFiller); },
     "No space left on device (os error 28)"},
    {"file size limit", [](const fs::path&) { return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR; },
     limit_file_size, lift_file_size_limit, "File too large (os error 27)"},
};

// The checks of one full disk, run in the child: each failure is one line.
std::vector<std::string> full_disk_checks(const FullDisk& disk, const fs::path& dir) {
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  const fs::path path = dir / kHostStateFile;
  const fs::path key_file = dir / platform::kDataProtectionKeyFile;
  auto loaded = load_host_state(path, std::make_unique<DpapiProtector>(key_file));
  if (!loaded) return {"load: " + loaded.error().message()};
  HostStateStore& store = *loaded;

  // A first save on a full disk: neither the key nor the record appears.
  disk.fill(dir);
  auto proof = store.sign_device_registration("nonce", "account-1", "host");
  check(!proof && proof.error().message().ends_with(disk.error),
        "first save: " + (proof ? std::string("succeeded") : proof.error().message()));
  check(!fs::exists(path) && !fs::exists(key_file), "first save left a record or a key behind");
  disk.make_room(dir);
  check(store
            .set_registration(Registration{"https://api.example", "device-1", "account-1", "PC",
                                           base::SecretString("token"), "a2V5", "key-1"})
            .has_value(),
        "registration with room");
  const std::string old_bytes = testing::read_text(path);
  const std::string old_record(host_state_json(store.state()).chars());

  // Full again: the PIN and a pairing grant fail with the disk's error, the
  // record on disk stays the old one, memory keeps the change.
  disk.fill(dir);
  auto pin = store.set_pin(kPin);
  check(!pin && pin.error().message() == std::string("saving host state: ") + disk.error,
        "set_pin: " + (pin ? std::string("succeeded") : pin.error().message()));
  session::add_pairing(store.pairings(), "viewer-1", "Laptop", store.now());
  auto grant = store.persist();
  check(!grant && grant.error().message() == disk.error,
        "pairing grant: " + (grant ? std::string("succeeded") : grant.error().message()));
  check(testing::read_text(path) == old_bytes, "the record on disk changed");
  DpapiProtector reader(key_file);
  auto on_disk = read_host_state(path, reader);
  check(on_disk && host_state_json(*on_disk).chars() == old_record,
        "the old record does not load as it was");
  check(store.state().pin.has_value() && store.state().pairings.items.size() == 1,
        "memory lost the change");

  // With room again the next save writes every change.
  disk.make_room(dir);
  check(store.save().has_value(), "save with room");
  auto after = read_host_state(path, reader);
  check(after && *after == store.state(), "the saved record differs from memory");
  return failures;
}

TEST(HostStateFullDisk, SaveFailsWithTheDiskErrorAndKeepsTheOldRecord) {
  constexpr int kUnavailable = 77;
  int ran = 0;
  for (const FullDisk& disk : kFullDisks) {
    SCOPED_TRACE(disk.name);
    TempDir dir;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // A child of its own: the namespaces and the limits stay with it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      if (!disk.prepare(dir.path())) ::_exit(kUnavailable);
      std::string text;
      for (const auto& failure : full_disk_checks(disk, dir.path()))
        text += failure + "\n";
      const bool written =
          ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::_exit(written ? 0 : 1);
    }
    ::close(report[1]);
    LineReader failures{platform::UniqueFd(report[0])};
    failures.drain();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == kUnavailable) continue;  // no namespaces on this machine
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const auto& failure : failures.lines())
      ADD_FAILURE() << failure;
    ++ran;
  }
  // The file-size limit needs nothing special, so at least that one ran.
  EXPECT_GE(ran, 1);
}

}  // namespace
}  // namespace zentra::state
