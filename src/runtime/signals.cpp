#include "runtime/signals.hpp"

namespace zentra::runtime {

asio::awaitable<bool> sleep_or_shutdown(WatchReceiver<bool>& stop,
                                        std::chrono::steady_clock::duration duration) {
  auto outcome = co_await select(stop.changed(), sleep_for(duration));
  co_return outcome.index() == 0;
}

}  // namespace zentra::runtime
