// `as_expected`: the completion token that turns an asio or Beast operation's
// error into a value. `co_await op(..., runtime::as_expected)` gives
// std::expected<T, error_code> (std::expected<void, error_code> for an
// operation that completes with an error code alone), never an exception, so
// no network error can escape a spawned task. Built on asio::as_tuple.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <expected>
#include <tuple>
#include <utility>

#include "runtime/asio.hpp"

namespace zentra::runtime {

struct AsExpected {};
inline constexpr AsExpected as_expected{};

// The tuple of an as_tuple completion as an expected value.
inline std::expected<void, error_code> to_expected(std::tuple<error_code> completion) {
  if (const error_code& ec = std::get<0>(completion); ec) return std::unexpected(ec);
  return {};
}
template <class T>
std::expected<T, error_code> to_expected(std::tuple<error_code, T> completion) {
  if (const error_code& ec = std::get<0>(completion); ec) return std::unexpected(ec);
  return std::move(std::get<1>(completion));
}

}  // namespace zentra::runtime

namespace boost::asio {

template <class... Ts>
class async_result<zentra::runtime::AsExpected, void(boost::system::error_code, Ts...)> {
  static_assert(sizeof...(Ts) <= 1, "as_expected takes an error code and at most one value");

 public:
  using value_type = decltype(zentra::runtime::to_expected(
      std::declval<std::tuple<boost::system::error_code, std::decay_t<Ts>...>>()));
  using return_type = awaitable<value_type>;

  // The arguments are taken by value: the operation starts only when the
  // returned awaitable is awaited, after the caller's temporaries are gone.
  template <class Initiation, class... Args>
  static return_type initiate(Initiation initiation, zentra::runtime::AsExpected, Args... args) {
    auto completion = co_await async_initiate<const as_tuple_t<use_awaitable_t<>>&,
                                              void(boost::system::error_code, Ts...)>(
        std::move(initiation), as_tuple(use_awaitable), std::move(args)...);
    co_return zentra::runtime::to_expected(std::move(completion));
  }
};

}  // namespace boost::asio
