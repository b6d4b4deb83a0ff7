// The whole video path of a QUIC viewer session on loopback: the fake agent
// writes frames to the agent socket, the host's pipe reader hands them to the
// hub, the session relays them over QUIC, and the test viewer reads them. The
// same frames are then sent over one direct loopback TCP socket in the same
// run; the difference is what the host adds. The load is 60 fps of 50 KB
// frames with a 300 KB keyframe every second. Targets: under 1 ms added at
// p99, and under 10% of one core for the host (its two worker threads) at
// that rate. For attribution, the QUIC hop alone is measured too (a bare
// server writing the same frames into the control stream): quic_only_*.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "proto/frame.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "state/host_state_store.hpp"
#include "state/shared_host_state.hpp"
#include "state/state_protector.hpp"
#include "tools/fake_agent.hpp"
#include "tools/test_viewer/test_viewer.hpp"
#include "transport/framed_stream.hpp"
#include "unit/viewer/quic_viewer_auth.hpp"
#include "viewer/agent_pipe.hpp"
#include "viewer/quic_accept_loop.hpp"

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

struct Measured {
  std::vector<double> latency_us;
  // The same, split by picture kind: a keyframe is six times larger.
  std::vector<double> delta_latency_us;
  std::vector<double> keyframe_latency_us;
  std::uint64_t bytes = 0;
  double wall_seconds = 0;
  double host_cpu_seconds = 0;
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
  Host()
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
    auto bound =
        transport::bind_loopback_endpoint(runtime_->executor(), host_keys_, directory.allow_list);
    port_ = bound->port;
    viewer::QuicSessionShared shared{
        access, directory, hub_, platform::SasCallback(), runtime::Logger(), {}};
    runtime::spawn(runtime_->executor(),
                   viewer::quic_accept_loop(std::move(bound->endpoint), shared, stop_.second));
    runtime::spawn(runtime_->executor(),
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
  asio::any_io_executor executor() { return runtime_->executor(); }

 private:
  fs::path root_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<viewer::AgentHub> hub_ = viewer::agent_hub_new();
  transport::DeviceKeypair host_keys_;
  transport::DeviceKeypair viewer_keys_;
  std::uint16_t port_ = 0;
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stop_ =
      runtime::make_watch(false);
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> shutdown_ =
      runtime::make_watch(false);
};

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Sends the frames at the paced rate through `send`.
template <class Send>
asio::awaitable<bool> pace_frames(Send send) {
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    Envelope frame = video_frame(i);
    if (!co_await send(std::move(frame))) co_return false;
    next += kFrameInterval;
    asio::steady_timer timer(co_await asio::this_coro::executor, next);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// The fake agent on a thread of its own, so that its writes never hold up
// the viewer's reads on the measuring thread. It connects at once, and sends
// the paced frames once told to go; its own CPU time is kept apart.
class AgentThread {
 public:
  explicit AgentThread(fs::path socket) : guard_(io_.get_executor()) {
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
    const bool sent = co_await pace_frames([this](Envelope frame) { return link_->send(frame); });
    cpu_seconds_.store(thread_cpu_seconds() - cpu_start);
    failed_.store(!sent);
    finished_.store(true);
  }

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
// own, the host on its runtime.
asio::awaitable<std::expected<Measured, std::string>> through_host(Host& host) {
  using Failed = std::unexpected<std::string>;
  const auto executor = co_await asio::this_coro::executor;
  AgentThread agent(host.socket());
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
      executor, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), host.port()),
      std::move(options));
  if (!viewer) co_return Failed("viewer: " + viewer.error().message());
  viewer::testing::Credentials credentials;
  credentials.pin = kPin;
  auto auth = co_await viewer::testing::viewer_authenticate(**viewer, kViewerId, credentials);
  if (!auth || auth->status != proto::AuthStatus::Ok) co_return Failed("authentication failed");
  // The cached display list and video configuration come first.
  for (int i = 0; i < 2; ++i)
    (void)co_await viewer::testing::next_message(**viewer);

  Measured measured;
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

void BM_QuicSessionVideoPath(benchmark::State& state) {
  for (auto _ : state) {
    Host host;
    asio::io_context io;
    auto hosted = run_here(io, through_host(host));
    auto direct = run_here(io, direct_socket());
    auto quic = run_here(io, quic_only(host));
    if (!hosted || !direct || !quic) {
      state.SkipWithError((!hosted   ? hosted.error()
                           : !direct ? direct.error()
                                     : quic.error())
                              .c_str());
      return;
    }
    state.counters["quic_only_p50_us"] = percentile(quic->latency_us, 0.50);
    state.counters["quic_only_p99_us"] = percentile(quic->latency_us, 0.99);
    const double host_p50 = percentile(hosted->latency_us, 0.50);
    const double host_p99 = percentile(hosted->latency_us, 0.99);
    const double direct_p50 = percentile(direct->latency_us, 0.50);
    const double direct_p99 = percentile(direct->latency_us, 0.99);
    state.counters["frames"] = static_cast<double>(hosted->latency_us.size());
    state.counters["host_p50_us"] = host_p50;
    state.counters["host_p99_us"] = host_p99;
    state.counters["direct_p50_us"] = direct_p50;
    state.counters["direct_p99_us"] = direct_p99;
    state.counters["added_p50_us"] = host_p50 - direct_p50;
    state.counters["added_p99_us"] = host_p99 - direct_p99;
    state.counters["added_delta_p99_us"] =
        percentile(hosted->delta_latency_us, 0.99) - percentile(direct->delta_latency_us, 0.99);
    state.counters["added_keyframe_max_us"] =
        percentile(hosted->keyframe_latency_us, 1.0) - percentile(direct->keyframe_latency_us, 1.0);
    state.counters["viewer_MBps"] = static_cast<double>(hosted->bytes) / hosted->wall_seconds / 1e6;
    state.counters["host_cpu_pct"] = 100.0 * hosted->host_cpu_seconds / hosted->wall_seconds;
  }
}
BENCHMARK(BM_QuicSessionVideoPath)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
