#include "runtime/race.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/strand.hpp"

namespace zentra::runtime::detail {

asio::any_io_executor race_strand(const asio::any_io_executor& caller) {
  // On a strand already: the tasks take turns with the caller's other work
  // there, as the caller's own code does.
  if (caller.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      caller.target<asio::strand<asio::any_io_executor>>() != nullptr) {
    return caller;
  }
  return connection_strand(caller);
}

base::TextError race_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return base::TextError(std::string("task failed: ") + e.what());
  } catch (...) {
    return base::TextError("task failed");
  }
}

}  // namespace zentra::runtime::detail
