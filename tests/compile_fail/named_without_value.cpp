// Must not compile: a name that cannot hold the branch's value would drop it
// (a queue item taken and lost).
#include "runtime/queue.hpp"
#include "runtime/select.hpp"

namespace zentra::runtime {

struct Empty {};

asio::awaitable<void> wait_named(QueueReceiver<int>& queue) {
  co_await wait(named<Empty>(queue.recv()));
}

}  // namespace zentra::runtime
