#include "runtime/runtime.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "runtime/frame_memory.hpp"

namespace zentra::runtime {
std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(int worker_threads) {
  keep_frame_memory();
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->work_.emplace(rt->workers_.get_executor());
  rt->media_work_.emplace(rt->media_.get_executor());
  // Each context's reactor and timer service exist before its threads run:
  // made lazily, a first socket on one thread and a first timer on another
  // take the library's internal locks in opposite orders.
  for (asio::io_context* context : {&rt->workers_, &rt->media_})
    asio::steady_timer first_timer(*context);
  try {
    for (int i = 0; i < worker_threads; ++i) {
      rt->threads_.emplace_back([ctx = &rt->workers_] { ctx->run(); });
    }
    rt->threads_.emplace_back([ctx = &rt->media_] {
      warm_thread_heap(kMediaWarmHeap);
      ctx->run();
    });
    rt->lane_.emplace();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return rt;
}

Runtime::~Runtime() {
  work_.reset();
  media_work_.reset();
  workers_.stop();
  media_.stop();
  for (auto& t : threads_)
    t.join();
  lane_.reset();
}

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      // A task ended by cancellation is an orderly end.
      if (err.code() == asio::error::operation_aborted) return;
      std::fprintf(stderr, "fatal: task failed: %s\n", err.what());
    } catch (const std::exception& err) {
      std::fprintf(stderr, "fatal: task failed: %s\n", err.what());
    }
    std::abort();
  });
}

}  // namespace zentra::runtime
