/*
 * Tests of framed message streams over a loopback connection pair, where the host side reads and
 * writes through the fixture's framing helpers and the viewer side can write raw bytes, freeze,
 * stop or close. Each test calls start(), then connect_pair(), then drives awaitables to
 * completion with run(). Receive results nest three layers: the outer value is empty on timeout,
 * the middle one holds a transport error, and an empty innermost message means the stream ended
 * cleanly. The tests cover truncated and oversized frames, frames sharing one read, flow control
 * by the send window, abandoned reads, finish_stream timing, the peer stream limit and a closed
 * connection.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "base/random.hpp"
#include "loopback_fixture.hpp"

namespace zentra::transport::testing {
namespace {

using FramedStreamTest = LoopbackFixture;

// Sequence 9 and random bytes, so any reordered or corrupted body fails the equality checks below.
proto::Envelope video(std::size_t size) {
  proto::VideoFrame frame;
  frame.sequence = 9;
  frame.data.resize(size);
  base::fill_random(frame.data);
  return proto::Envelope{std::move(frame)};
}

TEST_F(FramedStreamTest, FrameThenFinishGivesTheMessageThenACleanEnd) {
  start();
  auto pair = connect_pair();
  ASSERT_TRUE(run(pair.viewer->send(ping(2))));
  ASSERT_TRUE(pair.viewer->finish());

  // A usable first result has no timeout and no error, and holds the message itself.
  auto first = host_recv(pair);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, ping(2));
  auto end = host_recv(pair);
  ASSERT_TRUE(end && *end) << (end ? end->error().message() : "timed out");
  // The clean end shows up as a success carrying no message, not as an error.
  EXPECT_FALSE(**end);
}

TEST_F(FramedStreamTest, ByteLevelFaultsAreFramingErrors) {
  // Its encoded bytes are the source for the truncated cases.
  const base::Bytes frame = proto::encode_frame(ping(7));
  struct Case {
    const char* name;
    base::Bytes bytes;
    bool finish;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"half a frame, then the end", base::Bytes(frame.begin(), frame.begin() + frame.size() / 2),
       true, "framing: malformed message: stream ended inside a frame"},
      {"prefix only, then the end", base::Bytes(frame.begin(), frame.begin() + 1), true,
       "framing: malformed message: stream ended inside a frame"},
      // Refused as soon as the prefix is in, without waiting for the body.
      {"prefix one past the limit",
       {0x81, 0x80, 0x80, 0x04},
       false,
       "framing: frame of 8388609 bytes exceeds the 8388608-byte limit"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = connect_pair();
    // Raw bytes skip the encoder, so malformed input reaches the host's framing as written.
    ASSERT_TRUE(run(pair.viewer->send_bytes(c.bytes)));
    // Only the truncation cases end the stream; the oversized prefix has to fail while the stream
    // is still open.
    if (c.finish) {
      ASSERT_TRUE(pair.viewer->finish());
    }
    auto got = host_recv(pair);
    ASSERT_TRUE(got) << "no result";
    // A result does arrive, so there was no timeout, but it is an error.
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().kind(), TransportError::Kind::Framing);
    EXPECT_EQ(got->error().message(), c.error);
  }
}

TEST_F(FramedStreamTest, TwoFramesInOneWriteAreTwoMessages) {
  start();
  auto pair = connect_pair();
  base::Bytes both = proto::encode_frame(ping(3));
  const base::Bytes second = proto::encode_frame(ping(4));
  // Both frames go out in a single write, so one read can take in both.
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(run(pair.viewer->send_bytes(both)));

  auto first = host_recv(pair);
  ASSERT_TRUE(first && *first && **first);
  EXPECT_EQ(**first, ping(3));
  // The second frame is already buffered: it comes back without any read.
  auto next = next_message(pair.stream.recv, pair.buffer).poll();
  // poll() gives a result only if it is ready without suspending, which shows the second frame was
  // served from pair.buffer.
  ASSERT_TRUE(next && *next && **next);
  EXPECT_EQ(**next, ping(4));
}

TEST_F(FramedStreamTest, LargestFrameCrossesTheSendWindowIntact) {
  start();
  auto pair = connect_pair();
  // The body at the codec's limit: far more than one send window.
  proto::Envelope big = video(proto::kMaxFrameBody - 32);
  // The encoded frame is more than seven send windows long, so the sender has to wait for receive
  // credit several times.
  ASSERT_GT(proto::encode_frame(big).size(), quic_transport_config().send_window * 7);

  // The viewer reads while the host writes: its receive credit is what
  // lets the rest of the frame through.
  auto sent =
      asio::co_spawn(runtime_->executor(), send_message(pair.stream.send, big), asio::use_future);
  // Reading on this thread while the send runs on the runtime supplies the credit; with no reader
  // the send would stall.
  auto got = run(pair.viewer->recv(kWait));
  ASSERT_TRUE(got && *got) << (got ? "stream ended" : got.error().message());
  EXPECT_TRUE(**got == big);
  // Waits for the send coroutine, which can only finish once the whole frame has been accepted.
  auto result = sent.get();
  EXPECT_TRUE(result) << result.error().message();
}

TEST_F(FramedStreamTest, EnvelopeWithoutMemberIsTheSingleByteZero) {
  start();
  auto pair = connect_pair();
  ASSERT_TRUE(run(send_message(pair.stream.send, proto::Envelope{})));
  // Finishing the stream lets the raw reader below reach the finished status.
  run(finish_stream(pair.stream.send, kWait));

  base::Bytes received;
  // Polls up to 500 times at 10ms intervals, about five seconds, collecting bytes until the stream
  // reports finished.
  for (int i = 0; i < 500; ++i) {
    auto status = pair.viewer->recv_stream().try_read(received, kReadChunkSize);
    ASSERT_TRUE(status) << status.error().message();
    if (*status == RecvStream::ReadStatus::finished) break;
    std::this_thread::sleep_for(10ms);
  }
  // Reading raw bytes checks the exact wire form: the whole stream is the one byte 0x00.
  EXPECT_EQ(received, base::Bytes{0x00});
}

// A wait on the next message may be abandoned at any point (a select that
// took its other branch); bytes read meanwhile stay in the frame buffer.
TEST_F(FramedStreamTest, AbandonedWaitsLoseNoBytes) {
  start();
  auto pair = connect_pair();
  base::Bytes frames = proto::encode_frame(video(200'000));
  const base::Bytes second = proto::encode_frame(ping(5));
  frames.insert(frames.end(), second.begin(), second.end());

  // Each piece goes out only once a wait has been abandoned since the last
  // one, so waits are abandoned mid-frame however the threads are scheduled.
  std::atomic<int> abandoned = 0;
  // Splits the frames into seven pieces of size/7+1 bytes each; for example, 700 bytes become six
  // pieces of 101 and a last piece of 94.
  std::jthread writer([&, frames] {
    constexpr std::size_t kPieces = 7;
    const std::size_t piece = frames.size() / kPieces + 1;
    for (std::size_t at = 0; at < frames.size(); at += piece) {
      // Snapshot of the counter; the next piece waits until the reader has abandoned at least one
      // more wait.
      const int abandoned_before = abandoned;
      const auto n = std::min(piece, frames.size() - at);
      EXPECT_TRUE(run(pair.viewer->send_bytes({frames.data() + at, n})));
      // No wait follows the last piece.
      if (at + n == frames.size()) break;
      // The wait is bounded by kWait, so the writer cannot hang if the reader has already stopped.
      const auto give_up = std::chrono::steady_clock::now() + kWait;
      while (abandoned == abandoned_before && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    }
  });

  std::vector<proto::Envelope> got;
  // The cap of 10,000 abandoned waits keeps the loop finite if messages never complete.
  while (got.size() < 2 && abandoned < 10'000) {
    // Races next_message against a 1ms sleep; when the sleep wins, the read is dropped, possibly
    // partway through a frame.
    auto step = run(
        runtime::select(next_message(pair.stream.recv, pair.buffer), runtime::sleep_branch(1ms)));
    // Each abandoned wait raises the counter, which releases the writer to send its next piece.
    if (std::holds_alternative<runtime::Elapsed>(step)) {
      ++abandoned;
      continue;
    }
    auto& message = std::get<RecvOutput>(step);
    ASSERT_TRUE(message && *message) << (message ? "stream ended" : message.error().message());
    got.push_back(std::move(**message));
  }
  writer.join();
  ASSERT_EQ(got.size(), 2u);
  // At least one abandoned wait must have happened, or the test would not have exercised that
  // path.
  EXPECT_GT(abandoned.load(), 0);
  EXPECT_EQ(std::get<proto::VideoFrame>(got[0].msg).data.size(), 200'000u);
  EXPECT_EQ(got[1], ping(5));
}

TEST_F(FramedStreamTest, SendWindowBoundsUnacknowledgedBytes) {
  start();
  auto pair = connect_pair();
  // The frozen viewer grants no more credit, so the host's writes can only fill the send window.
  pair.viewer->freeze();
  const base::Bytes data(3 * quic_transport_config().send_window, 0x5a);
  std::size_t accepted = 0;
  for (;;) {
    // try_write returns how many bytes it accepted without blocking; zero means the window is
    // full.
    auto n = pair.stream.send.try_write(base::ByteView(data).subspan(accepted));
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    accepted += *n;
  }
  // Exactly one window is taken out of the three offered.
  EXPECT_EQ(accepted, quic_transport_config().send_window);
}

TEST_F(FramedStreamTest, FinishStreamWaitsAtMostItsTimeoutForASilentViewer) {
  start();
  auto pair = connect_pair();
  ASSERT_TRUE(run(send_message(pair.stream.send, ping(6))));
  // Freezing after the send means the acknowledgment finish_stream waits for never arrives.
  pair.viewer->freeze();
  constexpr auto kTimeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  run(finish_stream(pair.stream.send, kTimeout));
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows finish_stream really waited; the upper bound shows it stopped at its own
  // timeout.
  EXPECT_GE(waited, kTimeout);
  EXPECT_LT(waited, kWait);
}

TEST_F(FramedStreamTest, FinishStreamReturnsAtOnceWhenTheViewerStoppedTheStream) {
  start();
  auto pair = connect_pair();
  // The stop, with code 3, reaches the host only when it next writes.
  pair.viewer->recv_stream().stop(3);
  // The host learns of the stop with its next write.
  auto write = run(send_message(pair.stream.send, ping(6)));
  // Retries the write up to 500 times at 10ms intervals until the stop makes it fail.
  for (int i = 0; i < 500 && write; ++i) {
    std::this_thread::sleep_for(10ms);
    write = run(send_message(pair.stream.send, ping(6)));
  }
  ASSERT_FALSE(write) << "the viewer's stop never arrived";
  EXPECT_EQ(write.error().message(), "stream write: stopped by peer");

  const auto started = std::chrono::steady_clock::now();
  run(finish_stream(pair.stream.send, kWait));
  // Once the stop is known, finish_stream returns within half of kWait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWait / 2);
}

TEST_F(FramedStreamTest, FinishStreamReturnsOnceTheViewerHasEverything) {
  start();
  auto pair = connect_pair();
  ASSERT_TRUE(run(send_message(pair.stream.send, ping(8))));
  const auto started = std::chrono::steady_clock::now();
  // Returns once the viewer's side has everything, even before the viewer's application has read
  // it.
  run(finish_stream(pair.stream.send, kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kWait);
  auto first = run(pair.viewer->recv(kWait));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, ping(8));
  // The second read on the viewer is the clean end: a success with no message.
  auto end = run(pair.viewer->recv(kWait));
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_FALSE(*end);
  // Nothing may be written after the end.
  auto late = run(send_message(pair.stream.send, ping(9)));
  // A write after finish fails with the StreamWrite kind.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), TransportError::Kind::StreamWrite);
}

// Streams the host never takes stay open and count against the viewer's
// stream limit, so a viewer cannot make the host hold buffers for ever more.
TEST_F(FramedStreamTest, StreamsNobodyTakesAreBoundedByTheStreamLimit) {
  start();
  auto pair = connect_pair();
  // The test takes the host's limit on viewer-opened streams to be 16; the pair's own stream is
  // one of them, so 15 more fill it.
  constexpr int kPeerStreamLimit = 16;
  std::vector<ControlStream> extra;
  for (int i = 1; i < kPeerStreamLimit; ++i) {
    auto stream = run(open_stream(pair.viewer->connection()));
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_TRUE(run(send_message(stream->send, ping(100 + i))));
    extra.push_back(std::move(*stream));
  }
  auto one_more =
      run(runtime::select(runtime::AwaitBranch<std::expected<ControlStream, TransportError>>(
                              open_stream(pair.viewer->connection())),
                          runtime::sleep_branch(300ms)));
  // A 17th stream must not open within 300ms.
  EXPECT_TRUE(std::holds_alternative<runtime::Elapsed>(one_more))
      << "the viewer opened more streams than the host allows";

  int offered = 0;
  // Polls the host up to 200 times at 10ms intervals, counting the extra streams it offers.
  for (int i = 0; i < 200 && offered < kPeerStreamLimit - 1; ++i) {
    auto next = next_incoming_stream(pair.host.connection).poll();
    if (next) {
      ASSERT_TRUE(*next);
      ++offered;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  // The host sees exactly the 15 extra streams, since the pair's stream was already taken.
  EXPECT_EQ(offered, kPeerStreamLimit - 1);
}

TEST_F(FramedStreamTest, LostConnectionIsAReadError) {
  start();
  auto pair = connect_pair();
  // The close code 7 and reason "gone" come back inside the host's StreamRead error message.
  pair.viewer->close(7, "gone");
  auto got = host_recv(pair);
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().kind(), TransportError::Kind::StreamRead);
  EXPECT_EQ(got->error().message(), "stream read: closed by peer: error code 7: gone");

  // Once the connection is closed, writing fails as well.
  auto write = run(send_message(pair.stream.send, ping(1)));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind(), TransportError::Kind::StreamWrite);
}

}  // namespace
}  // namespace zentra::transport::testing
