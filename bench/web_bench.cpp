// Browser session setup: the time from a browser's offer to the complete,
// non-trickle answer on loopback (peer connection, track, remote and local
// descriptions, ICE gathering), with the offer a browser makes for the
// viewer (one receive-only H.264 video section and the data channel).
// Prints the distribution over the answers of one run, wall and CPU time;
// target: under 100 ms per answer on an idle machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/browser_offer.hpp"
#include "viewer/web/web_peer.hpp"
#include "viewer/web/web_sdp.hpp"
#include "viewer/web/web_warm_up.hpp"

// GLib keeps process-wide allocations made by its library constructor.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n";
}

namespace {

using namespace zentra;

constexpr const char* kOffer = testing::kBrowserOffer;

// Offers answered per run: the first (the first in the process, unless the
// warm-up ran before it) is reported on its own; the rest make the
// distribution.
constexpr int kAnswers = 20;
constexpr double kMillisPerSecond = 1000.0;

// The value below which `share` of the sorted `values` lie.
double quantile(const std::vector<double>& sorted, double share) {
  const auto index = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

void BM_OfferToAnswerOnLoopback(benchmark::State& state) {
  auto runtime = runtime::Runtime::build();
  if (!runtime) {
    state.SkipWithError(runtime.error().c_str());
    return;
  }
  // The host warms the stack up when its network task starts, long before a
  // browser's first invitation; ZENTRA_BENCH_COLD=1 measures without it.
  const char* cold = std::getenv("ZENTRA_BENCH_COLD");
  double warm_up_ms = 0;
  if (cold == nullptr || std::string(cold) != "1") {
    const auto start = std::chrono::steady_clock::now();
    if (auto warmed = viewer::warm_up_web_stack(); !warmed) {
      state.SkipWithError(warmed.error().message().c_str());
      return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    warm_up_ms = took.count() * kMillisPerSecond;
  }
  const auto fingerprint = viewer::sdp_fingerprint(kOffer).value();
  viewer::WebPeerOptions options;
  options.local_addresses = {"127.0.0.1"};
  struct Timing {
    double wall_ms = 0;
    double cpu_ms = 0;
  };
  std::vector<Timing> timings;
  for (auto _ : state) {
    const auto timing = (*runtime)->block_on([&]() -> asio::awaitable<Timing> {
      const auto start = std::chrono::steady_clock::now();
      // Process CPU time: every thread, GStreamer's and libnice's included.
      const std::clock_t cpu_start = std::clock();
      auto peer = viewer::WebPeer::create(co_await asio::this_coro::executor, options);
      if (!peer) throw std::runtime_error(peer.error().message());
      auto answer = co_await (*peer)->answer(kOffer, fingerprint);
      const std::clock_t cpu_end = std::clock();
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      if (!answer) throw std::runtime_error(answer.error().message());
      if (answer->sdp.find("a=candidate:") == std::string::npos) {
        throw std::runtime_error("the answer carries no candidate");
      }
      co_await (*peer)->close();
      co_return Timing{
          elapsed.count() * kMillisPerSecond,
          static_cast<double>(cpu_end - cpu_start) * kMillisPerSecond / CLOCKS_PER_SEC};
    }());
    timings.push_back(timing);
    state.SetIterationTime(timing.wall_ms / kMillisPerSecond);
  }
  if (timings.size() < 2) return;
  std::vector<double> wall;
  std::vector<double> cpu;
  for (std::size_t i = 1; i < timings.size(); ++i) {
    wall.push_back(timings[i].wall_ms);
    cpu.push_back(timings[i].cpu_ms);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  state.counters["first_ms"] = timings.front().wall_ms;
  state.counters["min_ms"] = wall.front();
  state.counters["median_ms"] = quantile(wall, 0.5);
  state.counters["p90_ms"] = quantile(wall, 0.9);
  state.counters["max_ms"] = wall.back();
  state.counters["cpu_median_ms"] = quantile(cpu, 0.5);
  std::printf(
      "offer to answer, %zu answers after the first: min %.1f  median %.1f  p90 %.1f  max %.1f ms;"
      " CPU median %.1f ms; first answer %.1f ms (CPU %.1f ms); warm-up before it %.1f ms\n",
      wall.size(), wall.front(), quantile(wall, 0.5), quantile(wall, 0.9), wall.back(),
      quantile(cpu, 0.5), timings.front().wall_ms, timings.front().cpu_ms, warm_up_ms);
}
BENCHMARK(BM_OfferToAnswerOnLoopback)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kAnswers);

}  // namespace
