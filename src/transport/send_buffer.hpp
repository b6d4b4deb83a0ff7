// The bytes of one stream's send side from the application's write until the
// peer acknowledges them. The QUIC library keeps pointers into this memory
// for retransmission, so bytes never move: they live in fixed-size chunks,
// and a chunk is released only once every byte in it has been acknowledged.
// Stream bytes can carry keys (a pairing grant), so chunks are wiped when
// released.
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

  void append(base::ByteView data);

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
  std::deque<base::SecretBytes> chunks_;
  std::uint64_t base_ = 0;  // stream offset of chunks_.front()[0]
  std::uint64_t sent_ = 0;
  std::uint64_t acked_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace zentra::transport::detail
