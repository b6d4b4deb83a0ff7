#include "transport/packet_run.hpp"

#include <algorithm>

namespace zentra::transport::detail {

PacketRun::PacketRun(base::Bytes& buffer, std::size_t max_payload, std::size_t packet_limit)
    : buffer_(buffer), max_payload_(max_payload), packet_limit_(packet_limit) {
  ngtcp2_path_storage_zero(&path_);
  ngtcp2_path_storage_zero(&written_);
}

bool PacketRun::changes_path() const {
  return packets_ > 0 && !ngtcp2_path_eq(&path_.path, &written_.path);
}

base::Bytes PacketRun::copy_slot(std::size_t size) const {
  const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(bytes_);
  return base::Bytes(begin, begin + static_cast<std::ptrdiff_t>(size));
}

void PacketRun::place_first(base::ByteView packet) {
  std::copy(packet.begin(), packet.end(), buffer_.begin());
}

void PacketRun::add(std::size_t size) {
  if (packets_ == 0) ngtcp2_path_copy(&path_.path, &written_.path);
  bytes_ += size;
  ++packets_;
}

bool PacketRun::complete(std::size_t last_size) const {
  // Every packet of a run but the last has the full size.
  return last_size < max_payload_ || packets_ >= packet_limit_;
}

void PacketRun::sent() {
  bytes_ = 0;
  packets_ = 0;
  ++runs_;
}

}  // namespace zentra::transport::detail
