#include "runtime/select.hpp"

#include "base/random.hpp"

namespace zentra::runtime {

std::size_t select_start(std::size_t n) {
  // A small per-thread generator seeded from the OS: fairness needs no secrecy,
  // and a system call on every wake-up would cost more than the wait.
  thread_local std::uint64_t state = base::random_u64() | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<std::size_t>(state % n);
}

}  // namespace zentra::runtime
