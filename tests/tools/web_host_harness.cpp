// web_host_harness: the host side of the browser tests. Loads (or makes) a
// host state with a registration and a PIN, serves the capture agent's socket
// with the agent hub, and answers browser offers with `start_web_session`
// under a SessionSlots semaphore, as the invite handler does. Talks JSON
// lines: offers in on standard input, answers and events out on standard
// output.
//
//   web_host_harness --data-dir DIR --agent-socket PATH [--pin PIN]
//                    [--local-address IP]... [--gathering-limit-ms N]
//                    [--connect-limit-ms N] [--auth-limit-ms N]
//                    [--silence-limit-ms N]
//                    [--drop-every-nth-video-packet N]
//   web_host_harness --data-dir DIR --print-lockout
//
// Input lines:  {"offer":"<sdp>"}   answer one offer
//               {"stop":true}       end the network cycle (all sessions)
// Output lines: {"type":"ready"}
//               {"type":"answer","sdp":"...","ms":N}
//               {"type":"rejected","reason":"...","error":"..."}
//               {"type":"slots","free":N}          whenever the count changes
// With --print-lockout: {"failures":N,"locked_until":N} and exit.
#include <boost/asio/post.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "platform/data_protection.hpp"
#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/signals.hpp"
#include "state/host_state_store.hpp"
#include "state/shared_host_state.hpp"
#include "state/state_protector.hpp"
#include "tools/lossy_video_hook.hpp"
#include "viewer/agent/agent_hub.hpp"
#include "viewer/agent/agent_pipe.hpp"
#include "viewer/network_stop.hpp"
#include "viewer/web/session_slots.hpp"
#include "viewer/web/web_session.hpp"

// GLib keeps process-wide allocations made by its library constructor.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n";
}

namespace {

namespace fs = std::filesystem;
using namespace zentra;

constexpr char kStateFile[] = "host-state.bin";
constexpr char kHarnessDeviceId[] = "harness-host";
constexpr char kHarnessName[] = "Harness PC";
constexpr auto kSlotPoll = std::chrono::milliseconds(20);

struct Options {
  fs::path data_dir;
  fs::path agent_socket;
  std::string pin;
  std::vector<std::string> local_addresses;
  bool print_lockout = false;
  viewer::WebSessionOptions session;
};

// Output lines come from the runtime's threads and the reader thread.
void emit(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard guard(mutex);
  std::cout << line << std::endl;
}

bool parse_ms(std::string_view text, std::chrono::milliseconds& out) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = std::chrono::milliseconds(value);
  return true;
}

bool parse_count(std::string_view text, std::uint32_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Each peer's lossy network; 0 loses nothing.
viewer::PeerPipelineHookFactory lossy_video(std::uint32_t every_nth) {
  if (every_nth == 0) return nullptr;
  return [every_nth] { return std::make_shared<testing::LossyVideoHook>(every_nth); };
}

bool parse_args(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
    std::chrono::milliseconds ms{};
    std::uint32_t count = 0;
    if (arg == "--data-dir") {
      options.data_dir = value();
    } else if (arg == "--agent-socket") {
      options.agent_socket = value();
    } else if (arg == "--pin") {
      options.pin = value();
    } else if (arg == "--local-address") {
      options.session.local_addresses.emplace_back(value());
    } else if (arg == "--print-lockout") {
      options.print_lockout = true;
    } else if (arg == "--gathering-limit-ms" && parse_ms(value(), ms)) {
      options.session.gathering_limit = ms;
    } else if (arg == "--connect-limit-ms" && parse_ms(value(), ms)) {
      options.session.limits.connect = ms;
    } else if (arg == "--auth-limit-ms" && parse_ms(value(), ms)) {
      options.session.limits.authenticate = ms;
    } else if (arg == "--silence-limit-ms" && parse_ms(value(), ms)) {
      options.session.silence_limit = ms;
    } else if (arg == "--drop-every-nth-video-packet" && parse_count(value(), count)) {
      options.session.pipeline_hook = lossy_video(count);
    } else {
      std::cerr << "web_host_harness: bad argument " << arg << "\n";
      return false;
    }
  }
  return !options.data_dir.empty() && (options.print_lockout || !options.agent_socket.empty());
}

std::expected<state::HostStateStore, std::string> open_store(const Options& options) {
  auto protector =
      std::make_unique<state::DpapiProtector>(options.data_dir / platform::kDataProtectionKeyFile);
  auto store = state::load_host_state(options.data_dir / kStateFile, std::move(protector));
  if (!store) return std::unexpected(store.error().message());
  if (!options.pin.empty() && !store->state().pin) {
    state::Registration registration;
    registration.server_url = "https://api.invalid";
    registration.device_id = kHarnessDeviceId;
    registration.user_sub = "harness-user";
    registration.name = kHarnessName;
    registration.device_token = base::SecretString("harness-token");
    if (auto saved = store->set_registration(std::move(registration)); !saved) {
      return std::unexpected(saved.error().message());
    }
    if (auto set = store->set_pin(options.pin); !set) {
      return std::unexpected(set.error().message());
    }
  }
  return std::move(*store);
}

// Reads offers from standard input and hands each to the runtime.
struct Harness {
  state::HostStateHandle store;
  std::shared_ptr<viewer::AgentHub> hub = viewer::agent_hub_new();
  viewer::SessionSlots slots = viewer::make_session_slots();
  std::optional<viewer::NetworkStopSender> stop_tx;
  std::optional<viewer::NetworkStopWatch> stop_rx;
  viewer::WebSessionOptions options;
};

asio::awaitable<void> answer_offer(Harness& harness, std::string offer) {
  const auto start = std::chrono::steady_clock::now();
  auto permit = harness.slots->try_acquire();
  if (!permit) {
    emit(R"({"type":"rejected","reason":"host busy","error":""})");
    co_return;
  }
  auto answer =
      co_await viewer::start_web_session(std::move(offer), {}, harness.store, harness.hub,
                                         *harness.stop_rx, std::move(*permit), harness.options);
  if (!answer) {
    emit(R"({"type":"rejected","reason":"browser session setup failed","error":)" +
         base::json_string(answer.error().message()) + "}");
    co_return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  emit(R"({"type":"answer","sdp":)" + base::json_string(*answer) + R"(,"ms":)" +
       std::to_string(ms) + "}");
}

asio::awaitable<void> report_slots(viewer::SessionSlots slots) {
  std::size_t last = slots->available();
  emit(R"({"type":"slots","free":)" + std::to_string(last) + "}");
  for (;;) {
    co_await runtime::sleep_for(kSlotPoll);
    const std::size_t now = slots->available();
    if (now != last) emit(R"({"type":"slots","free":)" + std::to_string(now) + "}");
    last = now;
  }
}

// One input line: its "offer" text, or whether it asks to stop.
struct Command {
  std::optional<std::string> offer;
  bool stop = false;
};

std::optional<Command> parse_command(std::string_view line) {
  base::JsonReader reader(line);
  Command command;
  if (!reader.begin_object("a command object")) return std::nullopt;
  std::string key;
  for (;;) {
    auto more = reader.next_key(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (key == "offer") {
      std::string text;
      if (!reader.read_string(text)) return std::nullopt;
      command.offer = std::move(text);
    } else if (key == "stop") {
      if (!reader.read_bool(command.stop)) return std::nullopt;
    } else if (!reader.skip_value()) {
      return std::nullopt;
    }
  }
  if (!reader.end_object()) return std::nullopt;
  return command;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_args(argc, argv, options)) {
    std::cerr << "usage: web_host_harness --data-dir DIR (--agent-socket PATH [--pin PIN] ... | "
                 "--print-lockout)\n";
    return 2;
  }
  std::error_code ec;
  fs::create_directories(options.data_dir, ec);
  auto store = open_store(options);
  if (!store) {
    std::cerr << "web_host_harness: " << store.error() << "\n";
    return 1;
  }
  if (options.print_lockout) {
    std::cout << R"({"failures":)" << store->state().lockout.failures << R"(,"locked_until":)"
              << store->state().lockout.locked_until << "}" << std::endl;
    return 0;
  }

  auto runtime = runtime::Runtime::build();
  if (!runtime) {
    std::cerr << "web_host_harness: " << runtime.error() << "\n";
    return 1;
  }
  Harness harness;
  harness.store = state::share_host_state(std::move(*store));
  harness.options = options.session;
  auto [stop_tx, stop_rx] = runtime::make_watch(false);
  harness.stop_tx.emplace(std::move(stop_tx));
  harness.stop_rx.emplace(std::move(stop_rx));
  auto [shutdown_tx, shutdown_rx] = runtime::make_watch(false);

  const auto executor = (*runtime)->executor();
  runtime::spawn(executor, viewer::agent_pipe_server(options.agent_socket, runtime::Logger(),
                                                     harness.hub, std::move(shutdown_rx)));
  runtime::spawn(executor, report_slots(harness.slots));
  emit(R"({"type":"ready"})");

  std::string line;
  while (std::getline(std::cin, line)) {
    auto command = parse_command(line);
    if (!command) {
      std::cerr << "web_host_harness: bad input line\n";
      continue;
    }
    if (command->offer) runtime::spawn(executor, answer_offer(harness, std::move(*command->offer)));
    if (command->stop) {
      asio::post(executor, [&harness] { harness.stop_tx->send(true); });
    }
  }
  // Standard input closed: end every session, then leave.
  asio::post(executor, [&harness] { harness.stop_tx.reset(); });
  shutdown_tx.send(true);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The workers go before the harness their posted work refers to.
  runtime->reset();
  return 0;
}
