// A child task of a network cycle: started detached, it reports its end on a
// watch of its own, so the cycle can wait for it with a deadline and leave
// one that overruns to finish alone. Used by the network service's cycles.
#pragma once

#include <exception>

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/strand.hpp"
#include "runtime/watch.hpp"

namespace zentra::network {

class ChildTask {
 public:
  // Starts `body` on a strand of its own over `executor`. The body must own
  // everything it uses: it may outlive the cycle that started it. On the
  // strand, the branches a body races (a request against its stop watch) and
  // the I/O objects they make on their executor run one at a time: neither a
  // Beast stream nor an asio cancellation signal may be used from two threads
  // at once. Without it, on the two-thread worker context, the EasyTier
  // runner's credential fetch after a core restart often ended as "request
  // cancelled" though nothing had cancelled it.
  static ChildTask start(const asio::any_io_executor& executor, asio::awaitable<void> body) {
    auto [sender, receiver] = runtime::make_watch(false);
    runtime::spawn(runtime::connection_strand(executor), run(std::move(body), std::move(sender)));
    return ChildTask(std::move(receiver));
  }

  // True when the task ended within `limit` on the runtime's clock. A task
  // that ended by an exception counts as ended.
  asio::awaitable<bool> join(runtime::Duration limit) {
    auto ended = co_await runtime::wait_within(limit, ended_.changed());
    co_return ended.has_value();
  }

 private:
  explicit ChildTask(runtime::WatchReceiver<bool> ended) : ended_(std::move(ended)) {}

  static asio::awaitable<void> run(asio::awaitable<void> body, runtime::WatchSender<bool> ended) {
    try {
      co_await std::move(body);
    } catch (...) {
      // Its end is all the cycle reads of a child; the failure is not
      // carried further.
    }
    ended.send(true);
  }

  runtime::WatchReceiver<bool> ended_;
};

}  // namespace zentra::network
