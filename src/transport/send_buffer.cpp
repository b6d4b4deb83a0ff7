#include "transport/send_buffer.hpp"

#include <algorithm>
#include <utility>

namespace zentra::transport::detail {

void SendBuffer::append(base::ByteView data) {
  while (!data.empty()) {
    if (chunks_.empty() || !chunks_.back().open) {
      chunks_.emplace_back();
      // Reserved once, never grown past: pointers into it stay valid.
      chunks_.back().bytes.reserve(kChunkSize);
      chunks_.back().open = true;
    }
    auto& tail = chunks_.back();
    const std::size_t take = std::min(data.size(), kChunkSize - tail.bytes.size());
    tail.bytes.append(data.first(take));
    tail.open = tail.bytes.size() < kChunkSize;
    data = data.subspan(take);
    end_ += take;
  }
}

void SendBuffer::adopt(base::SecretBytes bytes) {
  if (bytes.empty()) return;
  // Later copies start a chunk after this one.
  if (!chunks_.empty()) chunks_.back().open = false;
  end_ += bytes.size();
  chunks_.push_back(Chunk{std::move(bytes), false});
}

std::size_t SendBuffer::unsent(std::span<base::ByteView> out) const {
  std::size_t filled = 0;
  std::uint64_t chunk_start = base_;
  for (const auto& chunk : chunks_) {
    if (filled == out.size()) break;
    const std::uint64_t chunk_end = chunk_start + chunk.bytes.size();
    if (chunk_end > sent_) {
      const auto within = static_cast<std::size_t>(std::max(sent_, chunk_start) - chunk_start);
      out[filled++] = chunk.bytes.view().subspan(within);
    }
    chunk_start = chunk_end;
  }
  return filled;
}

void SendBuffer::mark_sent(std::size_t count) {
  sent_ = std::min<std::uint64_t>(sent_ + count, end_);
}

void SendBuffer::acknowledge(std::uint64_t offset, std::uint64_t length) {
  acked_ = std::min(std::max(acked_, offset + length), sent_);
  // An open chunk stays for the copies still to come.
  while (!chunks_.empty() && !chunks_.front().open &&
         base_ + chunks_.front().bytes.size() <= acked_) {
    base_ += chunks_.front().bytes.size();
    chunks_.pop_front();
  }
}

}  // namespace zentra::transport::detail
