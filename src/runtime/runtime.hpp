// The asynchronous runtime: one io_context run by worker threads for every
// spawned task, a second one run by a single thread for the video path, the
// blocking lane's thread for heavy CPU work, and `block_on` to run the
// asynchronous main on the calling (main) thread. The host builds exactly
// one, at entry.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/blocking_lane.hpp"

namespace zentra::runtime {

inline constexpr int kWorkerThreads = 2;

class Runtime {
 public:
  // Starts the worker threads; an error text when the system refuses them.
  static std::expected<std::unique_ptr<Runtime>, std::string> build(
      int worker_threads = kWorkerThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return workers_.get_executor(); }
  // One thread for the agent link and the QUIC sessions: a frame goes from
  // the agent socket to the viewer's packets without a hand-off between
  // threads. Each hand-off wakes a sleeping thread, and on a virtual machine
  // such a wake-up costs up to milliseconds; work on the workers (a PIN
  // hash, a state save) never holds a frame up either.
  asio::any_io_executor media_executor() { return media_.get_executor(); }
  // Where a task sends work that would hold a worker for long (the PIN's
  // Argon2id derivation): one job at a time, on a thread of its own.
  BlockingLane& blocking_lane() { return *lane_; }

  // Runs `main` on the calling thread until it completes and returns its value;
  // an exception escaping `main` is rethrown here. One caller at a time.
  template <class T>
  T block_on(asio::awaitable<T> main) {
    main_.restart();
    auto guard = asio::make_work_guard(main_);
    std::optional<T> value;
    std::exception_ptr failure;
    asio::co_spawn(main_, std::move(main), [&](std::exception_ptr e, T v) {
      if (e)
        failure = e;
      else
        value.emplace(std::move(v));
      guard.reset();
      main_.stop();
    });
    main_.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }

 private:
  Runtime() = default;

  // Declared first, destroyed last: tasks left on the workers may still own
  // sockets and timers of the media context when the workers' context is
  // destroyed.
  asio::io_context media_{1};
  asio::io_context workers_{kWorkerThreads};
  // The context `block_on` runs its caller's task on. It lives as long as
  // the runtime, not one call: a worker that has just posted a completion to
  // it may still be signalling the wake-up when the task is done, and a
  // context made per call could be destroyed under that signal. Destroyed
  // after the workers have been joined and before the contexts whose
  // sockets its leftover handlers may own.
  asio::io_context main_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> media_work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  // Stopped once the workers are joined, and gone before the contexts its
  // jobs' completions were posted to.
  std::optional<BlockingLane> lane_;
};

// Starts `task` on `executor`, detached. An exception escaping a task is a bug:
// it is reported on standard error and ends the process.
void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);

}  // namespace zentra::runtime
