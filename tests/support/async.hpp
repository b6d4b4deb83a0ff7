// Runs a coroutine to completion in a test, on a private io_context driven by
// the calling thread (deterministic), or on the multi-thread Runtime.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "runtime/asio.hpp"
#include "runtime/runtime.hpp"

namespace zentra::testing {

template <class T>
T run_async(asio::awaitable<T> task) {
  asio::io_context context;
  std::optional<T> value;
  std::exception_ptr failure;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T v) {
    if (e)
      failure = e;
    else
      value.emplace(std::move(v));
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

inline void run_async(asio::awaitable<void> task) {
  asio::io_context context;
  std::exception_ptr failure;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { failure = e; });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zentra::testing
