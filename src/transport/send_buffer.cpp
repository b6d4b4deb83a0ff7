#include "transport/send_buffer.hpp"

#include <algorithm>

namespace zentra::transport::detail {

void SendBuffer::append(base::ByteView data) {
  while (!data.empty()) {
    if (chunks_.empty() || chunks_.back().size() == kChunkSize) {
      chunks_.emplace_back();
      // Reserved once, never grown past: pointers into it stay valid.
      chunks_.back().reserve(kChunkSize);
    }
    auto& tail = chunks_.back();
    const std::size_t take = std::min(data.size(), kChunkSize - tail.size());
    tail.append(data.first(take));
    data = data.subspan(take);
    end_ += take;
  }
}

std::size_t SendBuffer::unsent(std::span<base::ByteView> out) const {
  std::size_t filled = 0;
  std::uint64_t at = sent_;
  while (filled < out.size() && at < end_) {
    const std::size_t index = static_cast<std::size_t>((at - base_) / kChunkSize);
    const std::size_t within = static_cast<std::size_t>((at - base_) % kChunkSize);
    const auto& chunk = chunks_[index];
    out[filled++] = chunk.view().subspan(within);
    at += chunk.size() - within;
  }
  return filled;
}

void SendBuffer::mark_sent(std::size_t count) {
  sent_ = std::min<std::uint64_t>(sent_ + count, end_);
}

void SendBuffer::acknowledge(std::uint64_t offset, std::uint64_t length) {
  acked_ = std::min(std::max(acked_, offset + length), sent_);
  while (!chunks_.empty() && chunks_.front().size() == kChunkSize && base_ + kChunkSize <= acked_) {
    chunks_.pop_front();
    base_ += kChunkSize;
  }
}

}  // namespace zentra::transport::detail
