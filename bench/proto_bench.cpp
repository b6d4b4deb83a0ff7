// Encoding and decoding costs of the zentra.v1 codec and the frame decoder:
// a 200 KB video frame, a small input event, a mixed stream fed in random
// chunks, and the scaling of one large frame arriving in network-sized reads
// or of a large read holding many small frames (both must stay linear).
#include <benchmark/benchmark.h>

#include <random>

#include "proto/codec.hpp"
#include "proto/frame.hpp"

namespace zentra::proto {
namespace {

constexpr std::size_t kVideoFrameBytes = 200 * 1024;
constexpr std::size_t kNetworkRead = 1400;
constexpr std::size_t kMaxChunk = 64 * 1024;
constexpr std::uint32_t kSeed = 47000;

Envelope video_frame(std::size_t size) {
  base::Bytes data(size);
  std::mt19937 rng(kSeed);
  for (auto& b : data)
    b = static_cast<std::uint8_t>(rng());
  return Envelope{VideoFrame{.sequence = 123456,
                             .capture_time_us = 1'765'000'000'000'000ULL,
                             .keyframe = true,
                             .data = std::move(data)}};
}

Envelope input_event() {
  return Envelope{PointerEvent{
      .display_id = 1, .x = 1919, .y = 1079, .button = 1, .pressed = true, .wheel_y = -120}};
}

base::Bytes body_of(const Envelope& e) {
  base::Bytes body;
  encode_msg(e, body);
  return body;
}

void BM_EncodeVideoFrame(benchmark::State& state) {
  const Envelope e = video_frame(kVideoFrameBytes);
  for (auto _ : state) {
    base::Bytes frame = encode_frame(e);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kVideoFrameBytes));
}
BENCHMARK(BM_EncodeVideoFrame);

void BM_DecodeVideoFrame(benchmark::State& state) {
  const base::Bytes body = body_of(video_frame(kVideoFrameBytes));
  for (auto _ : state) {
    auto e = decode_envelope(body);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DecodeVideoFrame);

void BM_EncodeInputEvent(benchmark::State& state) {
  const Envelope e = input_event();
  for (auto _ : state) {
    base::Bytes frame = encode_frame(e);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_EncodeInputEvent);

void BM_DecodeInputEvent(benchmark::State& state) {
  const base::Bytes body = body_of(input_event());
  for (auto _ : state) {
    auto e = decode_envelope(body);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_DecodeInputEvent);

// Feeds `stream` to a fresh frame buffer in the given chunk sizes and takes
// every frame out; returns the number of frames.
std::size_t drain(const base::Bytes& stream, const std::vector<std::size_t>& chunks) {
  FrameBuffer buffer;
  std::size_t frames = 0;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < stream.size(); ++i) {
    const std::size_t n = std::min(chunks[i % chunks.size()], stream.size() - pos);
    buffer.append(base::ByteView(stream).subspan(pos, n));
    pos += n;
    while (true) {
      auto result = decode_frame(buffer);
      if (!result || !result->has_value()) break;
      benchmark::DoNotOptimize(**result);
      ++frames;
    }
  }
  return frames;
}

// A mixed stream as a viewer session carries it: video frames of varied
// sizes among input events, received in random chunk sizes.
void BM_DecodeStreamRandomChunks(benchmark::State& state) {
  std::mt19937 rng(kSeed);
  base::Bytes stream;
  std::size_t sent = 0;
  while (stream.size() < 16 * 1024 * 1024) {
    const bool video = rng() % 4 == 0;
    const base::Bytes frame =
        encode_frame(video ? video_frame(1000 + rng() % (2 * kVideoFrameBytes)) : input_event());
    stream.insert(stream.end(), frame.begin(), frame.end());
    ++sent;
  }
  std::vector<std::size_t> chunks(4096);
  for (auto& c : chunks)
    c = 1 + rng() % kMaxChunk;
  for (auto _ : state) {
    if (drain(stream, chunks) != sent) state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeStreamRandomChunks)->Unit(benchmark::kMillisecond);

// One frame of N bytes arriving in network-sized reads: the prefix is looked
// at once per read and the body is decoded once, so time is linear in N.
void BM_DecodeLargeFrameInSmallReads(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // Room for the message's own fields keeps the largest case within the limit.
  constexpr std::size_t kFieldOverhead = 64;
  const base::Bytes stream = encode_frame(video_frame(size - kFieldOverhead));
  const std::vector<std::size_t> chunks{kNetworkRead};
  for (auto _ : state) {
    if (drain(stream, chunks) != 1) state.SkipWithError("frame lost");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeLargeFrameInSmallReads)
    ->RangeMultiplier(2)
    ->Range(1 << 20, 8 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// One read of N bytes holding many small frames: taking them out one by one
// must not move the rest of the buffer each time.
void BM_DecodeManySmallFramesInOneRead(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const base::Bytes one = encode_frame(input_event());
  base::Bytes stream;
  while (stream.size() + one.size() <= size)
    stream.insert(stream.end(), one.begin(), one.end());
  const std::vector<std::size_t> chunks{stream.size()};
  for (auto _ : state)
    benchmark::DoNotOptimize(drain(stream, chunks));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeManySmallFramesInOneRead)
    ->RangeMultiplier(2)
    ->Range(1 << 20, 8 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zentra::proto
