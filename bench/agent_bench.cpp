// The capture-agent link under load: frames per second and the latency that
// the socket, the pipe reader and the hub add between the agent's write and
// a viewer session's queue, for 30 KB and 200 KB pictures; and the rate at
// which the reader takes frames while the viewer is stalled (the hub must
// drop, never hold the reader up).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "base/random.hpp"
#include "proto/frame.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "tools/fake_agent.hpp"
#include "viewer/agent/agent_pipe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zentra;

constexpr auto kPatience = std::chrono::seconds(10);

// A running agent server with one connected fake agent and one session.
class Link {
 public:
  Link()
      : root_(fs::temp_directory_path() / ("zentra-bench-" + std::to_string(base::random_u64()))) {
    runtime_ = std::move(*runtime::Runtime::build());
    auto [tx, rx] = runtime::make_watch(false);
    shutdown_tx_.emplace(std::move(tx));
    runtime::spawn(runtime_->executor(),
                   viewer::agent_pipe_server(socket(), runtime::Logger(), hub_, std::move(rx)));
    auto link = run(tools::AgentLink::connect_with_retry(io_.get_executor(), socket(), kPatience));
    link_.emplace(std::move(*link));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!viewer::agent_attached(*hub_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    session_.emplace(viewer::hub_attach_session(hub_));
  }
  ~Link() {
    link_->close();
    session_.reset();
    shutdown_tx_->send(true);
    runtime_.reset();
    fs::remove_all(root_);
  }

  fs::path socket() const { return root_ / "agent.sock"; }

  template <class T>
  T run(asio::awaitable<T> step) {
    std::optional<T> result;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(step)); },
        asio::detached);
    io_.restart();
    io_.run();
    return std::move(*result);
  }

  bool send(const base::Bytes& frame) { return run(link_->send_bytes(frame)); }
  viewer::SessionReceiver& session_rx() { return session_->rx(); }
  tools::AgentLink& agent() { return *link_; }

 private:
  fs::path root_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<viewer::AgentHub> hub_ = viewer::agent_hub_new();
  std::optional<runtime::ShutdownSender> shutdown_tx_;
  asio::io_context io_;
  std::optional<tools::AgentLink> link_;
  std::optional<viewer::AgentSession> session_;
};

base::Bytes frame_bytes(std::size_t size, std::uint64_t sequence) {
  base::Bytes data(size, static_cast<std::uint8_t>(sequence));
  return proto::encode_frame(proto::Envelope{
      proto::VideoFrame{.sequence = sequence, .keyframe = true, .data = std::move(data)}});
}

// Blocks until the session queue yields one item.
void take_one(viewer::SessionReceiver& rx) {
  while (!rx.try_recv())
    std::this_thread::yield();
}

// One frame in flight: the time per iteration is the added latency.
void BM_AgentFrameLatency(benchmark::State& state) {
  Link link;
  const auto size = static_cast<std::size_t>(state.range(0));
  const base::Bytes frame = frame_bytes(size, 1);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!link.send(frame)) {
      state.SkipWithError("agent write failed");
      break;
    }
    take_one(link.session_rx());
  }
  const std::chrono::duration<double, std::micro> elapsed =
      std::chrono::steady_clock::now() - start;
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.counters["latency_us"] = elapsed.count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AgentFrameLatency)->Arg(30'000)->Arg(200'000)->UseRealTime();

// Frames written back to back while the viewer drains its queue: frames per
// second through the link, and how many the hub had to drop.
void BM_AgentFrameThroughput(benchmark::State& state) {
  constexpr std::int64_t kBurst = 256;
  Link link;
  const auto size = static_cast<std::size_t>(state.range(0));
  const base::Bytes frame = frame_bytes(size, 1);
  std::int64_t received = 0;
  std::int64_t sent = 0;
  const base::Bytes marker = proto::encode_frame(proto::Envelope{proto::CursorPosition{}});
  for (auto _ : state) {
    std::thread writer([&] {
      for (std::int64_t i = 0; i < kBurst; ++i)
        link.send(frame);
      link.send(marker);
    });
    // Frames until the marker that follows the burst.
    for (;;) {
      auto item = link.session_rx().try_recv();
      if (!item) {
        std::this_thread::yield();
        continue;
      }
      if (!std::holds_alternative<proto::VideoFrame>(item->msg)) break;
      ++received;
    }
    writer.join();
    sent += kBurst;
  }
  state.SetItemsProcessed(received);
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["dropped"] = static_cast<double>(sent - received);
}
BENCHMARK(BM_AgentFrameThroughput)->Arg(30'000)->Arg(200'000)->UseRealTime();

// The viewer never reads: the reader must keep taking frames at full speed
// (the hub drops them), so the agent's writes are not slowed down.
void BM_AgentFramesStalledViewer(benchmark::State& state) {
  Link link;
  const auto size = static_cast<std::size_t>(state.range(0));
  const base::Bytes frame = frame_bytes(size, 1);
  for (auto _ : state) {
    if (!link.send(frame)) {
      state.SkipWithError("agent write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_AgentFramesStalledViewer)->Arg(30'000)->Arg(200'000)->UseRealTime();

}  // namespace
