#include "runtime/signals.hpp"

#include "runtime/deadline.hpp"

namespace zentra::runtime {

asio::awaitable<bool> sleep_or_shutdown(WatchReceiver<bool>& stop, Duration duration) {
  auto outcome = co_await select(stop_branch(stop), sleep_branch(duration));
  co_return std::holds_alternative<Stopped>(outcome);
}

}  // namespace zentra::runtime
