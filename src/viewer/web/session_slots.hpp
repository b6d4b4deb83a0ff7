// The browser sessions one network cycle admits at the same time: a shared
// semaphore whose owned permits the sessions hold until they have ended. The
// invite handler makes it per cycle; web sessions take a permit each.
#pragma once

#include <cstddef>
#include <memory>

#include "runtime/semaphore.hpp"

namespace zentra::viewer {

inline constexpr std::size_t kSessionSlotCount = 4;
using SessionSlots = std::shared_ptr<runtime::Semaphore>;

inline SessionSlots make_session_slots() {
  return runtime::Semaphore::create(kSessionSlotCount);
}

}  // namespace zentra::viewer
