// The whole video path of a QUIC viewer session on loopback: the fake agent
// writes frames to the agent socket, the host's pipe reader hands them to the
// hub, the session relays them over QUIC, and the test viewer reads them. The
// same frames are then sent over one direct loopback TCP socket in the same
// run; the difference is what the host adds. The load is 60 fps of 50 KB
// frames with a 300 KB keyframe every second. Targets, in every run: under
// 1 ms added at p99, no frame (keyframes included) over 3 ms added, and
// under 10% of one core for the host (all its threads) at that rate.
// For attribution, the QUIC hop alone is measured too (a bare server writing
// the same frames into the control stream): quic_only_*.
//
// Each configuration runs kRuns times; every run prints one row with the
// host transport's counters (losses, probe timeouts, what held its writes,
// congestion window and RTT at each keyframe's start) beside the figures,
// then the distribution over the runs is printed and the counters carry the
// medians. A second benchmark sends the session through ImpairedLink (30 ms
// each way, 0.5% loss, 100 Mbit/s) and compares keyframe delivery with the
// link's own limit (delay plus time on the link).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "impaired_link.hpp"
#include "proto/frame.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "state/host_state_store.hpp"
#include "state/shared_host_state.hpp"
#include "state/state_protector.hpp"
#include "tools/fake_agent.hpp"
#include "tools/test_viewer/test_viewer.hpp"
#include "transport/framed_stream.hpp"
#include "unit/viewer/quic/quic_viewer_auth.hpp"
#include "viewer/agent/agent_pipe.hpp"
#include "viewer/quic/quic_accept_loop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentra;
using namespace std::chrono_literals;
using proto::Envelope;

constexpr int kFramesPerSecond = 60;
constexpr int kSeconds = 5;
constexpr int kFrames = kFramesPerSecond * kSeconds;
constexpr std::size_t kFrameBytes = 50'000;
constexpr std::size_t kKeyframeBytes = 300'000;
constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / kFramesPerSecond);
constexpr auto kPatience = 10s;
constexpr const char* kPin = "480915";
constexpr const char* kViewerId = "bench-viewer";
constexpr int kRuns = 5;

// The runs per configuration: kRuns, or ZENTRA_BENCH_RUNS for a quick look.
int runs_wanted() {
  const char* text = std::getenv("ZENTRA_BENCH_RUNS");
  const int wanted = text != nullptr ? std::atoi(text) : 0;
  return wanted > 0 ? wanted : kRuns;
}
constexpr double kUsPerMs = 1000.0;

// The C library's two heap limits the runtime sets (see frame_memory.hpp).
struct HeapLimits {
  std::size_t mmap_threshold;
  std::size_t trim_threshold;
};
void set_heap_limits(const HeapLimits& limits) {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(limits.mmap_threshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(limits.trim_threshold));
}

// The first figure of /proc/loadavg: how busy the machine was.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// CPU seconds of the whole process and of the calling thread.
double process_cpu_seconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Envelope video_frame(int index) {
  const bool keyframe = index % kFramesPerSecond == 0;
  base::Bytes data(keyframe ? kKeyframeBytes : kFrameBytes, static_cast<std::uint8_t>(index));
  return Envelope{proto::VideoFrame{.sequence = static_cast<std::uint64_t>(index),
                                    .capture_time_us = now_us(),
                                    .keyframe = keyframe,
                                    .data = std::move(data)}};
}

// How late the sending thread woke for its frames: the machine's own
// wake-up latency during a run, measured without adding any work. On a
// virtual machine an idle CPU can take milliseconds to wake; a frame that
// meets such a wake-up anywhere on its way is late for a reason no code of
// the host's can change.
struct WakeLateness {
  int over_1ms = 0;
  int over_3ms = 0;
  double worst_us = 0;

  void add(std::chrono::steady_clock::duration late) {
    const double us = std::chrono::duration<double, std::micro>(late).count();
    if (us > 1000) ++over_1ms;
    if (us > 3000) ++over_3ms;
    worst_us = std::max(worst_us, us);
  }
};

// The host connection's state as a keyframe is handed to the agent link.
struct KeyframeStart {
  std::uint64_t cwnd = 0;
  double smoothed_rtt_us = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t pacing_rate = 0;
};

struct Measured {
  std::vector<double> latency_us;
  // The same, split by picture kind: a keyframe is six times larger.
  std::vector<double> delta_latency_us;
  std::vector<double> keyframe_latency_us;
  std::uint64_t bytes = 0;
  double wall_seconds = 0;
  double host_cpu_seconds = 0;
  // The transport's own view of the run, both ends.
  transport::TransportStats host_stats;
  transport::TransportStats viewer_stats;
  std::vector<KeyframeStart> keyframe_starts;
  WakeLateness agent_wake;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// Records the latency of every video frame until `count` have arrived.
void record_frame(const Envelope& envelope, Measured& out) {
  if (const auto* frame = std::get_if<proto::VideoFrame>(&envelope.msg)) {
    const auto latency = static_cast<double>(now_us() - frame->capture_time_us);
    out.latency_us.push_back(latency);
    (frame->keyframe ? out.keyframe_latency_us : out.delta_latency_us).push_back(latency);
    out.bytes += frame->data.size();
  }
}

// A host with a PIN, a directory that knows the viewer, the agent link and a
// loopback QUIC endpoint, on the host runtime's worker threads.
class Host {
 public:
  // Where viewers reach the host: its loopback listener, or its LAN
  // listener (all addresses), as a viewer across a network does.
  enum class Listener { loopback, lan };

  explicit Host(Listener listener = Listener::loopback)
      : root_(fs::temp_directory_path() /
              ("zentra-quic-bench-" + std::to_string(base::random_u64()))) {
    fs::create_directories(root_);
    runtime_ = std::move(*runtime::Runtime::build());
    auto store = state::load_host_state(
        root_ / "host-state.bin",
        std::make_unique<state::DpapiProtector>(root_ / platform::kDataProtectionKeyFile));
    (void)store->set_pin(kPin);
    state::HostStateHandle access = state::share_host_state(std::move(*store));
    host_keys_ = tools::random_keypair();
    viewer_keys_ = tools::random_keypair();
    std::vector<state::DeviceView> devices{
        {kViewerId, "viewer", "viewer", base::encode_base64(viewer_keys_.public_key)}};
    auto directory = viewer::new_viewer_directory();
    viewer::update_viewer_directory(directory, devices, *access);
    auto bound = listener == Listener::lan
                     ? transport::bind_lan_endpoint(runtime_->media_executor(), host_keys_,
                                                    directory.allow_list, 0)
                     : transport::bind_loopback_endpoint(runtime_->media_executor(), host_keys_,
                                                         directory.allow_list);
    port_ = bound->port;
    stats_ = bound->endpoint.stats_reader();
    viewer::QuicSessionShared shared{
        access, directory, hub_, platform::SasCallback(), runtime::Logger(), {}};
    runtime::spawn(runtime_->media_executor(),
                   viewer::quic_accept_loop(std::move(bound->endpoint), shared, stop_.second));
    runtime::spawn(runtime_->media_executor(),
                   viewer::agent_pipe_server(socket(), runtime::Logger(), hub_, shutdown_.second));
  }
  ~Host() {
    stop_.first.send(true);
    shutdown_.first.send(true);
    runtime_.reset();
    fs::remove_all(root_);
  }

  fs::path socket() const { return root_ / "agent.sock"; }
  std::uint16_t port() const { return port_; }
  const transport::DeviceKeypair& viewer_keys() const { return viewer_keys_; }
  const transport::DeviceKeypair& host_keys() const { return host_keys_; }
  viewer::AgentHub& hub() { return *hub_; }
  // Where the host's video path runs: the agent link and the QUIC sessions.
  asio::any_io_executor executor() { return runtime_->media_executor(); }
  // The viewer's connection on the host side (the newest one).
  std::optional<transport::TransportStats> connection_stats() const {
    auto all = stats_();
    if (all.empty()) return std::nullopt;
    return all.back();
  }

 private:
  fs::path root_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<viewer::AgentHub> hub_ = viewer::agent_hub_new();
  transport::DeviceKeypair host_keys_;
  transport::DeviceKeypair viewer_keys_;
  std::uint16_t port_ = 0;
  transport::StatsReader stats_;
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stop_ =
      runtime::make_watch(false);
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> shutdown_ =
      runtime::make_watch(false);
};

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Sends the frames at the paced rate through `send`; `before_keyframe` runs
// just before each keyframe is made.
template <class Send>
asio::awaitable<bool> pace_frames(Send send, const std::function<void()>& before_keyframe = {},
                                  WakeLateness* lateness = nullptr) {
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    if (i % kFramesPerSecond == 0 && before_keyframe) before_keyframe();
    Envelope frame = video_frame(i);
    if (!co_await send(std::move(frame))) co_return false;
    next += kFrameInterval;
    asio::steady_timer timer(co_await asio::this_coro::executor, next);
    co_await timer.async_wait(asio::use_awaitable);
    if (lateness != nullptr) lateness->add(std::chrono::steady_clock::now() - next);
  }
  co_return true;
}

// The fake agent on a thread of its own, so that its writes never hold up
// the viewer's reads on the measuring thread. It connects at once, and sends
// the paced frames once told to go; its own CPU time is kept apart.
class AgentThread {
 public:
  AgentThread(fs::path socket, std::function<void()> before_keyframe)
      : before_keyframe_(std::move(before_keyframe)), guard_(io_.get_executor()) {
    asio::co_spawn(io_, run(std::move(socket)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AgentThread() {
    guard_.reset();
    asio::post(io_, [this] {
      if (link_) link_->close();
    });
    thread_.join();
  }

  void go() { go_.store(true); }
  bool finished() const { return finished_.load(); }
  bool failed() const { return failed_.load(); }
  double cpu_seconds() const { return cpu_seconds_.load(); }
  // Read once finished.
  const WakeLateness& lateness() const { return lateness_; }

 private:
  asio::awaitable<void> run(fs::path socket) {
    auto link = co_await tools::AgentLink::connect_with_retry(io_.get_executor(), socket, 10'000ms);
    if (!link) {
      failed_.store(true);
      finished_.store(true);
      co_return;
    }
    link_.emplace(std::move(*link));
    // Keyframe requests from the host are read and ignored.
    asio::co_spawn(
        io_,
        [](tools::AgentLink* agent) -> asio::awaitable<void> {
          while (co_await agent->receive()) {
          }
        }(&*link_),
        asio::detached);
    while (!go_.load())
      co_await pause(1ms);
    const double cpu_start = thread_cpu_seconds();
    const bool sent = co_await pace_frames([this](Envelope frame) { return link_->send(frame); },
                                           before_keyframe_, &lateness_);
    cpu_seconds_.store(thread_cpu_seconds() - cpu_start);
    failed_.store(!sent);
    finished_.store(true);
  }

  std::function<void()> before_keyframe_;
  WakeLateness lateness_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<tools::AgentLink> link_;
  std::atomic<bool> go_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> failed_{false};
  std::atomic<double> cpu_seconds_{0};
  std::thread thread_;
};

// The viewer and the measurement on the calling thread, the agent on its
// own, the host on its runtime. The viewer dials `via` when given (the
// impaired link), else the host directly.
asio::awaitable<std::expected<Measured, std::string>> through_host(
    Host& host, std::optional<asio::ip::udp::endpoint> via = std::nullopt) {
  using Failed = std::unexpected<std::string>;
  const auto executor = co_await asio::this_coro::executor;
  Measured measured;
  // Written on the agent's thread, read once it has finished.
  std::mutex starts_mutex;
  AgentThread agent(host.socket(), [&] {
    auto stats = host.connection_stats();
    if (!stats) return;
    std::lock_guard lock(starts_mutex);
    measured.keyframe_starts.push_back({stats->cwnd,
                                        static_cast<double>(stats->smoothed_rtt.count()),
                                        stats->bytes_in_flight, stats->pacing_rate});
  });
  const auto attach_deadline = std::chrono::steady_clock::now() + kPatience;
  while (!viewer::agent_attached(host.hub())) {
    if (agent.failed() || std::chrono::steady_clock::now() > attach_deadline) {
      co_return Failed("agent not attached");
    }
    co_await pause(5ms);
  }

  transport::ClientOptions options;
  options.key = host.viewer_keys().clone();
  options.host_key = host.host_keys().public_key;
  auto viewer = co_await tools::TestViewer::connect(
      executor,
      via.value_or(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), host.port())),
      std::move(options));
  if (!viewer) co_return Failed("viewer: " + viewer.error().message());
  viewer::testing::Credentials credentials;
  credentials.pin = kPin;
  auto auth = co_await viewer::testing::viewer_authenticate(**viewer, kViewerId, credentials);
  if (!auth || auth->status != proto::AuthStatus::Ok) co_return Failed("authentication failed");
  // The cached display list and video configuration come first.
  for (int i = 0; i < 2; ++i)
    (void)co_await viewer::testing::next_message(**viewer);

  const double cpu_start = process_cpu_seconds() - thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  agent.go();
  while (static_cast<int>(measured.latency_us.size()) < kFrames) {
    auto message = co_await (*viewer)->recv(kPatience);
    if (!message || !*message) break;
    record_frame(**message, measured);
  }
  measured.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  while (!agent.finished())
    co_await pause(1ms);
  measured.host_cpu_seconds =
      process_cpu_seconds() - thread_cpu_seconds() - cpu_start - agent.cpu_seconds();
  measured.host_stats = host.connection_stats().value_or(transport::TransportStats{});
  measured.viewer_stats = (*viewer)->connection().stats();
  measured.agent_wake = agent.lateness();
  (*viewer)->close(0, "");
  if (agent.failed()) co_return Failed("agent write failed");
  co_return measured;
}

// The same frames over one loopback TCP connection, framed the same way.
asio::awaitable<std::expected<Measured, std::string>> direct_socket() {
  using Failed = std::unexpected<std::string>;
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor,
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket sender(executor);
  co_await sender.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  sender.set_option(asio::ip::tcp::no_delay(true));
  asio::ip::tcp::socket receiver = co_await acceptor.async_accept(asio::use_awaitable);

  Measured measured;
  bool receiving = true;
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        proto::FrameBuffer buffer;
        base::Bytes chunk(65'536);
        while (static_cast<int>(measured.latency_us.size()) < kFrames) {
          auto frame = proto::decode_frame(buffer);
          if (!frame) break;
          if (*frame) {
            record_frame(**frame, measured);
            continue;
          }
          error_code ec;
          const std::size_t n = co_await receiver.async_read_some(
              asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          buffer.append(base::ByteView(chunk.data(), n));
        }
        receiving = false;
      },
      asio::detached);
  const auto start = std::chrono::steady_clock::now();
  const bool sent = co_await pace_frames([&](Envelope frame) -> asio::awaitable<bool> {
    const base::Bytes bytes = proto::encode_frame(frame);
    error_code ec;
    co_await asio::async_write(sender, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  });
  const auto drain_deadline = std::chrono::steady_clock::now() + kPatience;
  while (receiving && std::chrono::steady_clock::now() < drain_deadline)
    co_await pause(1ms);
  measured.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!sent) co_return Failed("direct write failed");
  co_return measured;
}

// The QUIC hop alone, for attribution: a bare server on the host runtime
// sends the frames straight into the control stream, no agent, hub or relay.
asio::awaitable<std::expected<Measured, std::string>> quic_only(Host& host) {
  using Failed = std::unexpected<std::string>;
  const auto executor = co_await asio::this_coro::executor;
  auto allow = transport::make_allow_list();
  allow->replace({host.viewer_keys().public_key});
  auto bound = transport::bind_loopback_endpoint(host.executor(), host.host_keys(), allow);
  if (!bound) co_return Failed("endpoint: " + bound.error().message());
  const auto server_stats = bound->endpoint.stats_reader();
  std::atomic<bool> server_sent{false};
  runtime::spawn(
      host.executor(),
      [](transport::ServerEndpoint endpoint, std::atomic<bool>* done) -> asio::awaitable<void> {
        auto accepted = co_await transport::accept_connection(endpoint);
        if (!accepted || !*accepted) co_return;
        auto stream = co_await transport::accept_control_stream((*accepted)->connection);
        if (!stream) co_return;
        proto::FrameBuffer buffer;
        (void)co_await transport::recv_message(stream->recv, buffer);
        (void)co_await pace_frames([&](Envelope frame) -> asio::awaitable<bool> {
          auto sent = co_await transport::send_message(stream->send, frame);
          co_return sent.has_value();
        });
        done->store(true);
        co_await pause(kPatience);
      }(std::move(bound->endpoint), &server_sent));

  transport::ClientOptions options;
  options.key = host.viewer_keys().clone();
  options.host_key = host.host_keys().public_key;
  auto viewer = co_await tools::TestViewer::connect(
      executor, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), bound->port),
      std::move(options));
  if (!viewer) co_return Failed("viewer: " + viewer.error().message());
  auto opened = co_await (*viewer)->open_control_stream();
  if (!opened) co_return Failed("stream: " + opened.error().message());
  Envelope start{proto::Ping{1, 0}};
  auto started = co_await viewer::testing::send_envelope(**viewer, std::move(start));
  if (!started) co_return Failed(started.error());
  Measured measured;
  const auto begin = std::chrono::steady_clock::now();
  while (static_cast<int>(measured.latency_us.size()) < kFrames) {
    auto message = co_await (*viewer)->recv(kPatience);
    if (!message || !*message) break;
    record_frame(**message, measured);
  }
  measured.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (auto all = server_stats(); !all.empty()) measured.host_stats = all.back();
  measured.viewer_stats = (*viewer)->connection().stats();
  (*viewer)->close(0, "");
  co_return measured;
}

template <class T>
T run_here(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      asio::detached);
  io.restart();
  io.run();
  return std::move(*result);
}

// One figure over the runs: printed as median [min, max].
struct Spread {
  std::vector<double> values;
  double median() const { return percentile(values, 0.5); }
  double min() const {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  }
  double max() const {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  }
};

// The figures of every run, kept in the order they were first given, then
// printed as a distribution and handed to the benchmark's counters (medians).
class Runs {
 public:
  void add(const std::string& name, double value) {
    if (!figures_.contains(name)) order_.push_back(name);
    figures_[name].values.push_back(value);
  }
  void print(const char* title) const {
    std::printf("%s: median [min, max] over %zu runs\n", title,
                figures_.empty() ? 0 : figures_.begin()->second.values.size());
    for (const auto& name : order_) {
      const auto& f = figures_.at(name);
      std::printf("  %-26s %10.1f  [%10.1f, %10.1f]\n", name.c_str(), f.median(), f.min(), f.max());
    }
    std::fflush(stdout);
  }
  void publish(benchmark::State& state) const {
    for (const auto& name : order_)
      state.counters[name] = figures_.at(name).median();
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, Spread> figures_;
};

// The few slowest frames of a run, by index (keyframes marked): whether the
// tail is the first keyframe, every keyframe or scattered frames.
std::string slowest_frames(const Measured& m) {
  constexpr std::size_t kShown = 4;
  std::vector<std::size_t> order(m.latency_us.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  const std::size_t shown = std::min(kShown, order.size());
  std::partial_sort(
      order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
      [&](std::size_t a, std::size_t b) { return m.latency_us[a] > m.latency_us[b]; });
  std::string out;
  for (std::size_t i = 0; i < shown; ++i) {
    const std::size_t index = order[i];
    out += " #" + std::to_string(index) + (index % kFramesPerSecond == 0 ? "(key)" : "") + " " +
           std::to_string(static_cast<long long>(m.latency_us[index])) + "us";
  }
  return out;
}

double micros(std::chrono::microseconds d) {
  return static_cast<double>(d.count());
}

// The host transport's counters for one run, and the keyframe starts.
void add_transport(Runs& runs, const Measured& m) {
  const auto& h = m.host_stats;
  runs.add("host_packets_sent", static_cast<double>(h.packets_sent));
  // Sent by the host and never seen by the viewer: dropped on the way.
  runs.add("packets_unreceived", static_cast<double>(h.packets_sent) -
                                     static_cast<double>(m.viewer_stats.packets_received));
  runs.add("packets_declared_lost", static_cast<double>(h.packets_declared_lost));
  runs.add("loss_events", static_cast<double>(h.loss_events));
  runs.add("probe_timeouts", static_cast<double>(h.probe_timeouts));
  runs.add("cwnd_limited_writes", static_cast<double>(h.cwnd_limited));
  runs.add("pacing_limited_writes", static_cast<double>(h.pacing_limited));
  runs.add("flow_limited_writes", static_cast<double>(h.flow_limited));
  runs.add("socket_full", static_cast<double>(h.socket_full));
  runs.add("srtt_end_us", micros(h.smoothed_rtt));
  runs.add("min_rtt_us", micros(h.min_rtt));
  runs.add("viewer_max_ack_delay_us", micros(h.peer_max_ack_delay));
  runs.add("host_max_ack_delay_us", micros(m.viewer_stats.peer_max_ack_delay));
  std::vector<double> cwnd;
  std::vector<double> srtt;
  for (const auto& k : m.keyframe_starts) {
    cwnd.push_back(static_cast<double>(k.cwnd));
    srtt.push_back(k.smoothed_rtt_us);
  }
  runs.add("kf_start_cwnd_min", percentile(cwnd, 0.0));
  runs.add("kf_start_cwnd_median", percentile(cwnd, 0.5));
  runs.add("kf_start_srtt_max_us", percentile(srtt, 1.0));
  // The first keyframe starts on what the short authentication exchange
  // taught the controller; the others on what the video did.
  if (!m.keyframe_starts.empty()) {
    const auto& first = m.keyframe_starts.front();
    runs.add("kf0_cwnd", static_cast<double>(first.cwnd));
    runs.add("kf0_pacing_MBps", static_cast<double>(first.pacing_rate) / 1e6);
  }
  std::vector<double> pacing;
  for (const auto& k : m.keyframe_starts)
    pacing.push_back(static_cast<double>(k.pacing_rate) / 1e6);
  runs.add("kf_start_pacing_min_MBps", percentile(pacing, 0.0));
}

// One run of the video path: through the host, over a direct socket and over
// QUIC alone, its figures added to `runs`. With `heap`, the host's heap
// limits are replaced by those once its runtime has set its own.
bool measure_video_path(benchmark::State& state, Runs& runs, int run, const char* label,
                        const std::optional<HeapLimits>& heap = std::nullopt) {
  const double load = load_average();
  Host host;
  if (heap) set_heap_limits(*heap);
  asio::io_context io;
  auto hosted = run_here(io, through_host(host));
  auto direct = run_here(io, direct_socket());
  auto quic = run_here(io, quic_only(host));
  if (!hosted || !direct || !quic) {
    state.SkipWithError((!hosted   ? hosted.error()
                         : !direct ? direct.error()
                                   : quic.error())
                            .c_str());
    return false;
  }
  const double host_p99 = percentile(hosted->latency_us, 0.99);
  const double direct_p99 = percentile(direct->latency_us, 0.99);
  const double direct_p50 = percentile(direct->latency_us, 0.50);
  runs.add("load_average", load);
  runs.add("frames", static_cast<double>(hosted->latency_us.size()));
  runs.add("added_p50_us", percentile(hosted->latency_us, 0.50) - direct_p50);
  runs.add("added_p99_us", host_p99 - direct_p99);
  runs.add("added_delta_p99_us",
           percentile(hosted->delta_latency_us, 0.99) - percentile(direct->delta_latency_us, 0.99));
  runs.add("added_keyframe_max_us", percentile(hosted->keyframe_latency_us, 1.0) -
                                        percentile(direct->keyframe_latency_us, 1.0));
  // The slowest frame against a typical direct frame of its kind.
  runs.add("added_max_us", std::max(percentile(hosted->delta_latency_us, 1.0) -
                                        percentile(direct->delta_latency_us, 0.5),
                                    percentile(hosted->keyframe_latency_us, 1.0) -
                                        percentile(direct->keyframe_latency_us, 0.5)));
  runs.add("direct_p99_us", direct_p99);
  runs.add("quic_only_p50_us", percentile(quic->latency_us, 0.50));
  runs.add("quic_only_p99_us", percentile(quic->latency_us, 0.99));
  runs.add("quic_only_max_us", percentile(quic->latency_us, 1.0));
  runs.add("quic_only_probe_timeouts", static_cast<double>(quic->host_stats.probe_timeouts));
  runs.add("quic_only_loss_events", static_cast<double>(quic->host_stats.loss_events));
  runs.add("viewer_MBps", static_cast<double>(hosted->bytes) / hosted->wall_seconds / 1e6);
  runs.add("host_cpu_pct", 100.0 * hosted->host_cpu_seconds / hosted->wall_seconds);
  runs.add("agent_wakes_late_over_1ms", hosted->agent_wake.over_1ms);
  runs.add("agent_wakes_late_over_3ms", hosted->agent_wake.over_3ms);
  runs.add("agent_wake_late_worst_us", hosted->agent_wake.worst_us);
  add_transport(runs, *hosted);
  std::printf(
      "%srun %d: load %.1f added p50 %.0f p99 %.0f keyframe max %.0f us | quic_only p99 %.0f "
      "us | lost %lld, loss events %llu, PTOs %llu, cwnd-limited %llu, pacing-limited %llu\n",
      label, run + 1, load, percentile(hosted->latency_us, 0.50) - direct_p50,
      host_p99 - direct_p99,
      percentile(hosted->keyframe_latency_us, 1.0) - percentile(direct->keyframe_latency_us, 1.0),
      percentile(quic->latency_us, 0.99),
      static_cast<long long>(hosted->host_stats.packets_sent) -
          static_cast<long long>(hosted->viewer_stats.packets_received),
      static_cast<unsigned long long>(hosted->host_stats.loss_events),
      static_cast<unsigned long long>(hosted->host_stats.probe_timeouts),
      static_cast<unsigned long long>(hosted->host_stats.cwnd_limited),
      static_cast<unsigned long long>(hosted->host_stats.pacing_limited));
  std::printf("       slowest through host:%s | quic only:%s\n", slowest_frames(*hosted).c_str(),
              slowest_frames(*quic).c_str());
  std::printf("       machine: agent woke >1 ms late %d times, >3 ms %d, worst %.0f us\n",
              hosted->agent_wake.over_1ms, hosted->agent_wake.over_3ms,
              hosted->agent_wake.worst_us);
  if (!hosted->keyframe_starts.empty()) {
    const auto& first = hosted->keyframe_starts.front();
    std::printf("       first keyframe starts on: window %llu B, pacing %.0f MB/s, srtt %.0f us\n",
                static_cast<unsigned long long>(first.cwnd),
                static_cast<double>(first.pacing_rate) / 1e6, first.smoothed_rtt_us);
  }
  std::fflush(stdout);
  return true;
}

void BM_QuicSessionVideoPath(benchmark::State& state) {
  for (auto _ : state) {
    Runs runs;
    for (int run = 0; run < runs_wanted(); ++run) {
      if (!measure_video_path(state, runs, run, "")) return;
    }
    runs.print("QUIC session on loopback");
    runs.publish(state);
  }
}
BENCHMARK(BM_QuicSessionVideoPath)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The heap limits the host sets against earlier ones (a block of up to 8 MiB
// from an arena, 32 MiB kept at each arena's top), run after run in turn so
// that both see the same machine: what the lower limits cost the relay.
void BM_QuicSessionHeapLimits(benchmark::State& state) {
  constexpr HeapLimits kEarlier{.mmap_threshold = 8 * 1024 * 1024,
                                .trim_threshold = 32 * 1024 * 1024};
  for (auto _ : state) {
    Runs current;
    Runs earlier;
    for (int run = 0; run < runs_wanted(); ++run) {
      if (!measure_video_path(state, current, run, "current ")) return;
      if (!measure_video_path(state, earlier, run, "earlier ", kEarlier)) return;
    }
    current.print("QUIC session on loopback, the host's heap limits");
    earlier.print("QUIC session on loopback, blocks to 8 MiB from arenas, 32 MiB kept");
    current.publish(state);
  }
}
BENCHMARK(BM_QuicSessionHeapLimits)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same session across a wide-area link: what matters is how close the
// keyframes come to the link's own limit, and that losses are repaired
// without long stalls.
void BM_QuicSessionImpairedLink(benchmark::State& state) {
  for (auto _ : state) {
    Runs runs;
    for (int run = 0; run < runs_wanted(); ++run) {
      const double load = load_average();
      Host host(Host::Listener::lan);
      bench::LinkShape shape;
      shape.seed = static_cast<std::uint32_t>(run + 1);
      bench::ImpairedLink link(host.port(), shape);
      asio::io_context io;
      auto hosted = run_here(io, through_host(host, link.address()));
      if (!hosted) {
        state.SkipWithError(hosted.error().c_str());
        return;
      }
      const double keyframe_limit = micros(link.delivery_limit(kKeyframeBytes));
      const double frame_limit = micros(link.delivery_limit(kFrameBytes));
      runs.add("load_average", load);
      runs.add("frames", static_cast<double>(hosted->latency_us.size()));
      runs.add("keyframe_limit_ms", keyframe_limit / kUsPerMs);
      runs.add("keyframe_p50_ms", percentile(hosted->keyframe_latency_us, 0.5) / kUsPerMs);
      runs.add("keyframe_max_ms", percentile(hosted->keyframe_latency_us, 1.0) / kUsPerMs);
      // One round trip more: what a keyframe that lost a packet needs.
      runs.add("keyframe_limit_plus_rtt_ms",
               (keyframe_limit + 2 * micros(shape.one_way_delay)) / kUsPerMs);
      runs.add("frame_limit_ms", frame_limit / kUsPerMs);
      runs.add("frame_p50_ms", percentile(hosted->delta_latency_us, 0.5) / kUsPerMs);
      runs.add("frame_p99_ms", percentile(hosted->delta_latency_us, 0.99) / kUsPerMs);
      runs.add("frame_max_ms", percentile(hosted->delta_latency_us, 1.0) / kUsPerMs);
      runs.add("link_dropped", static_cast<double>(link.lost()));
      runs.add("link_queue_overflow", static_cast<double>(link.overflowed()));
      runs.add("link_oversized", static_cast<double>(link.oversized()));
      if (!link.on_network_address()) {
        std::printf("note: no network address; the link runs on loopback without an MTU\n");
      }
      runs.add("viewer_MBps", static_cast<double>(hosted->bytes) / hosted->wall_seconds / 1e6);
      add_transport(runs, *hosted);
      std::printf(
          "run %d: load %.1f keyframe p50 %.1f max %.1f ms (limit %.1f) | frame p50 %.1f p99 %.1f "
          "ms (limit %.1f) | link dropped %llu overflow %llu, declared lost %llu, loss events "
          "%llu, PTOs %llu, "
          "srtt %.1f ms\n",
          run + 1, load, percentile(hosted->keyframe_latency_us, 0.5) / kUsPerMs,
          percentile(hosted->keyframe_latency_us, 1.0) / kUsPerMs, keyframe_limit / kUsPerMs,
          percentile(hosted->delta_latency_us, 0.5) / kUsPerMs,
          percentile(hosted->delta_latency_us, 0.99) / kUsPerMs, frame_limit / kUsPerMs,
          static_cast<unsigned long long>(link.lost()),
          static_cast<unsigned long long>(link.overflowed()),
          static_cast<unsigned long long>(hosted->host_stats.packets_declared_lost),
          static_cast<unsigned long long>(hosted->host_stats.loss_events),
          static_cast<unsigned long long>(hosted->host_stats.probe_timeouts),
          micros(hosted->host_stats.smoothed_rtt) / kUsPerMs);
      std::printf("       slowest:%s\n", slowest_frames(*hosted).c_str());
      std::fflush(stdout);
    }
    runs.print("QUIC session over the impaired link");
    runs.publish(state);
  }
}
BENCHMARK(BM_QuicSessionImpairedLink)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
