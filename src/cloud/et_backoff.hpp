// The EasyTier runner's retry delay: the base doubled for each consecutive
// failure after the first (at most 2^10 times), never above 60 s.
#pragma once

#include <chrono>
#include <cstdint>

namespace zentra::cloud {

std::chrono::nanoseconds et_backoff(std::chrono::nanoseconds base, std::uint32_t attempt);

}  // namespace zentra::cloud
