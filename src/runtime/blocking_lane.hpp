// One dedicated thread for heavy CPU work (the PIN's Argon2id derivation), so
// that none of it runs on the runtime's workers: jobs run one at a time in
// the order they came, and a task waiting for its turn is a suspended
// coroutine, holding no worker. The Runtime owns one; the setup wizard uses it.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/asio.hpp"

namespace zentra::runtime {

class BlockingLane {
 public:
  // Starts the lane's thread; throws std::system_error when the system
  // refuses it, as std::thread does.
  BlockingLane();
  // Stops the lane (see stop).
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  // Runs `work` on the lane's thread once the jobs before it are done and
  // resumes the caller on its own executor with the result; nothing when the
  // lane stopped before `work` began. `work` must not throw, and owns what it
  // needs (it outlives the caller's statement): secrets go in by value, in
  // their self-wiping types.
  template <class Work>
  asio::awaitable<std::optional<std::invoke_result_t<Work&>>> run(Work work);

  // Jobs waiting for their turn (the one running is not counted).
  std::size_t queued() const;

  // Ends the lane: the jobs still waiting resume their callers with nothing,
  // the running one finishes (a derivation cannot be interrupted), and the
  // thread is joined. Later jobs resume their callers with nothing at once.
  // Called by the lane's owner, never from a job.
  void stop();

 private:
  // Runs the work and hands its result to the waiting caller, or (given
  // false) only tells the caller that the lane stopped.
  using Job = std::move_only_function<void(bool run)>;

  void submit(Job job);
  void serve();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

template <class Work>
asio::awaitable<std::optional<std::invoke_result_t<Work&>>> BlockingLane::run(Work work) {
  using Result = std::optional<std::invoke_result_t<Work&>>;
  auto initiate = [this](auto handler, Work job_work) {
    // Counted as outstanding work of the caller's context, as any pending
    // operation is, so its run() does not return while the job waits.
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    submit([work = std::move(job_work), handler = std::move(handler),
            guard = std::move(guard)](bool run) mutable {
      Result result;
      if (run) result.emplace(work());
      asio::post(guard.get_executor(),
                 [handler = std::move(handler), result = std::move(result)]() mutable {
                   std::move(handler)(std::move(result));
                 });
      guard.reset();
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      std::move(initiate), asio::use_awaitable, std::move(work));
}

}  // namespace zentra::runtime
