// Runs a coroutine to completion in a test, on a private io_context driven by
// the calling thread (deterministic), or on the multi-thread Runtime.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>

#include "runtime/asio.hpp"
#include "runtime/runtime.hpp"

namespace zentra::testing {

// On `context`, for tests whose sockets and timers already live there; the
// context is restarted first, so it may have run before. An exception that
// escapes the task is thrown here, in the test.
inline void run_async(asio::io_context& context, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { failure = e; });
  context.restart();
  context.run();
  if (failure) std::rethrow_exception(failure);
}

template <class T>
T run_async(asio::io_context& context, asio::awaitable<T> task) {
  std::optional<T> value;
  run_async(context, [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(inner));
  }(std::move(task), value));
  return std::move(*value);
}

template <class T>
T run_async(asio::awaitable<T> task) {
  asio::io_context context;
  return run_async(context, std::move(task));
}

inline void run_async(asio::awaitable<void> task) {
  asio::io_context context;
  run_async(context, std::move(task));
}

}  // namespace zentra::testing
