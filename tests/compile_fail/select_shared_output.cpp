// Must not compile: both branches yield a WatchEvent, so the result could
// only be told apart by position.
#include "runtime/select.hpp"
#include "runtime/watch.hpp"

namespace zentra::runtime {

asio::awaitable<void> wait_on_two(WatchReceiver<bool>& a, WatchReceiver<bool>& b) {
  co_await select(a.changed(), b.changed());
}

}  // namespace zentra::runtime
