// The bytes of one stream's send side from the application's write until the
// peer acknowledges them. The QUIC library keeps pointers into this memory
// for retransmission, so bytes never move: small writes are copied into
// fixed-size chunks that never grow past their first reservation, and a
// whole frame can be handed over as a chunk of its own (no copy: a keyframe
// is hundreds of KB). A chunk is released only once every byte in it has been
// acknowledged. Stream bytes can carry keys (a pairing grant), so chunks are
// wiped when released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace zentra::transport::detail {

class SendBuffer {
 public:
  static constexpr std::size_t kChunkSize = 64 * 1024;

  // Copies `data` to the end of the stream.
  void append(base::ByteView data);
  // Takes `bytes` as they are to the end of the stream.
  void adopt(base::SecretBytes bytes);

  // Fills `out` with views of the bytes not yet handed to the library, in
  // stream order; returns how many views were filled.
  std::size_t unsent(std::span<base::ByteView> out) const;
  void mark_sent(std::size_t count);
  // The peer acknowledged [offset, offset + length); acknowledgements arrive
  // in stream order.
  void acknowledge(std::uint64_t offset, std::uint64_t length);

  std::uint64_t end_offset() const { return end_; }
  std::uint64_t sent_offset() const { return sent_; }
  std::uint64_t acked_offset() const { return acked_; }
  std::size_t unsent_size() const { return static_cast<std::size_t>(end_ - sent_); }
  std::size_t unacked_size() const { return static_cast<std::size_t>(end_ - acked_); }
  std::size_t chunk_count() const { return chunks_.size(); }

 private:
  struct Chunk {
    base::SecretBytes bytes;
    // Copies may still go into it: the tail chunk of copied bytes.
    bool open = false;
  };

  std::deque<Chunk> chunks_;
  std::uint64_t base_ = 0;  // stream offset of chunks_.front().bytes[0]
  std::uint64_t sent_ = 0;
  std::uint64_t acked_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace zentra::transport::detail
