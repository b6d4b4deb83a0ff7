#include "transport/framed_stream.hpp"

#include <utility>

#include "base/secret.hpp"
#include "runtime/deadline.hpp"
#include "runtime/select.hpp"

namespace zentra::transport {
namespace {

constexpr const char* kEndedInsideFrame = "stream ended inside a frame";

}  // namespace

std::optional<MessageRecv::Output> MessageRecv::poll() {
  for (;;) {
    auto frame = proto::decode_frame(*buffer_);
    if (!frame) return Output(std::unexpected(TransportError::framing(frame.error().message())));
    if (*frame) return Output(std::move(**frame));

    chunk_.clear();
    auto status = stream_->try_read(chunk_, kReadChunkSize);
    if (!status) return Output(std::unexpected(status.error()));
    switch (*status) {
      case RecvStream::ReadStatus::data:
        buffer_->append(chunk_);
        continue;
      case RecvStream::ReadStatus::pending:
        return std::nullopt;
      case RecvStream::ReadStatus::finished:
        if (buffer_->empty()) return Output(std::optional<proto::Envelope>());
        return Output(std::unexpected(
            TransportError::framing(proto::FrameError::decode(kEndedInsideFrame).message())));
    }
  }
}

asio::awaitable<RecvOutput> recv_message(RecvStream& stream, proto::FrameBuffer& buffer) {
  auto next = next_message(stream, buffer);
  co_return co_await runtime::wait(std::move(next));
}

asio::awaitable<std::expected<void, TransportError>> send_message(SendStream& stream,
                                                                  const proto::Envelope& envelope) {
  // A frame can carry a key (a pairing grant): it is wiped however the write
  // ends, done, failed or abandoned. When the send window has room for all
  // of it, the stream keeps this very buffer (and wipes it once it is
  // acknowledged) instead of a copy: a keyframe is hundreds of KB.
  base::SecretBytes frame(proto::frame_len(envelope));
  proto::encode_frame_into(envelope, frame.span());
  auto whole = stream.try_write_whole(frame);
  if (!whole) co_return std::unexpected(whole.error());
  if (*whole) co_return std::expected<void, TransportError>();
  co_return co_await stream.write_all(frame.view());
}

asio::awaitable<void> finish_stream(SendStream& stream,
                                    std::chrono::steady_clock::duration timeout) {
  if (!stream.finish()) co_return;
  auto delivered = stream.delivered();
  auto deadline = runtime::sleep_branch(timeout);
  co_await runtime::select(std::move(delivered), std::move(deadline));
}

}  // namespace zentra::transport
