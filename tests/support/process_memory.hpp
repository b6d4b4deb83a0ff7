// What another process holds in memory, as the kernel shows it to the user
// who owns it: its anonymous memory (smaps_rollup), and whether its readable
// memory holds given bytes (read through /proc/PID/mem, which a process may
// read of its own children). For tests that check a helper process holds
// nothing of the host.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zentra::testing {

// Larger regions are address space that sanitizers reserve (terabytes of
// shadow), not memory a process has written; they are not read.
inline constexpr std::uint64_t kMaxScannedRegion = std::uint64_t{1} << 30;
inline constexpr std::size_t kScanChunk = std::size_t{1} << 20;

// The "Anonymous:" figure of /proc/PID/smaps_rollup in KiB.
inline std::optional<std::uint64_t> anonymous_kib(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t kib = 0;
    if (fields >> name >> kib && name == "Anonymous:") return kib;
  }
  return std::nullopt;
}

// Whether `needle` (not empty) is anywhere in the readable memory of `pid`.
inline bool memory_contains(pid_t pid, std::string_view needle) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  std::vector<char> buffer(kScanChunk + needle.size());
  bool found = false;
  for (std::string line; !found && std::getline(maps, line);) {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    char dash = 0;
    std::string perms;
    std::istringstream fields(line);
    fields >> std::hex >> start >> dash >> end >> perms;
    if (!fields || perms.empty() || perms[0] != 'r' || end - start > kMaxScannedRegion) continue;
    // Each chunk is read with the needle's length less one byte of the
    // previous, so that a needle across two chunks is seen.
    std::size_t carried = 0;
    for (std::uint64_t at = start; !found && at < end;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kScanChunk, end - at));
      const ssize_t got = ::pread(mem, buffer.data() + carried, want, static_cast<off_t>(at));
      if (got <= 0) break;  // [vvar] and the like cannot be read
      const std::string_view seen(buffer.data(), carried + static_cast<std::size_t>(got));
      found = seen.find(needle) != std::string_view::npos;
      carried = std::min(needle.size() - 1, seen.size());
      std::copy(seen.end() - static_cast<std::ptrdiff_t>(carried), seen.end(), buffer.begin());
      at += static_cast<std::uint64_t>(got);
    }
  }
  ::close(mem);
  return found;
}

}  // namespace zentra::testing
