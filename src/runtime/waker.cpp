#include "runtime/waker.hpp"

#include <algorithm>

namespace zentra::runtime {

void WakerList::add(const WakerPtr& waker) {
  // A select drops its waker when it returns; forget those here so the list
  // stays as small as the number of live waits.
  std::erase_if(wakers_, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
  wakers_.push_back(waker);
}

std::vector<WakerPtr> WakerList::collect() {
  std::vector<WakerPtr> live;
  live.reserve(wakers_.size());
  for (const auto& w : wakers_) {
    if (auto strong = w.lock()) live.push_back(std::move(strong));
  }
  // Wakers stay registered: a select waits on the same branches until it returns.
  std::erase_if(wakers_, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
  return live;
}

}  // namespace zentra::runtime
