// A run of packets a connection writes back to back into its endpoint's send
// buffer, to leave in one system call (a segmented send). The connection's
// write pass fills it packet by packet and sends it when it is full, when a
// packet is short or when the next packet takes another path.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace zentra::transport::detail {

class PacketRun {
 public:
  // `buffer` is the endpoint's scratch space; `max_payload` is the size of
  // every packet but the last, `packet_limit` the most packets in one run.
  PacketRun(base::Bytes& buffer, std::size_t max_payload, std::size_t packet_limit);
  // The paths point into the run itself.
  PacketRun(const PacketRun&) = delete;
  PacketRun& operator=(const PacketRun&) = delete;

  // Where the library writes the next packet, and the room it has there.
  std::uint8_t* slot() { return buffer_.data() + bytes_; }
  std::size_t slot_size() const { return max_payload_; }
  // The path the library names for the packet it wrote last.
  ngtcp2_path* written_path() { return &written_.path; }

  // The packet of `size` bytes just written goes to another path than the
  // run so far.
  bool changes_path() const;
  // A copy of the packet of `size` bytes just written.
  base::Bytes copy_slot(std::size_t size) const;
  // Puts `packet` (from `copy_slot`) first in the emptied buffer, where the
  // next `add` counts it.
  void place_first(base::ByteView packet);
  // Counts the packet of `size` bytes just written into the run.
  void add(std::size_t size);
  // After `add`: the run must leave now (a short packet ends it).
  bool complete(std::size_t last_size) const;

  bool empty() const { return packets_ == 0; }
  base::ByteView bytes() const { return {buffer_.data(), bytes_}; }
  const ngtcp2_path& path() const { return path_.path; }
  std::size_t packets() const { return packets_; }
  // The run left (or was given up): the buffer is free again.
  void sent();
  // Runs sent in this write pass.
  std::size_t runs() const { return runs_; }

 private:
  base::Bytes& buffer_;
  std::size_t max_payload_;
  std::size_t packet_limit_;
  std::size_t bytes_ = 0;
  std::size_t packets_ = 0;
  std::size_t runs_ = 0;
  ngtcp2_path_storage path_;
  ngtcp2_path_storage written_;
};

}  // namespace zentra::transport::detail
