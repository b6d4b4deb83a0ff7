#include "runtime/strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zentra::runtime {

asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  // A task already on a strand gives its own tasks strands beside it, not
  // inside it: nested, they would all take turns on the outer one.
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  return asio::make_strand(executor);
}

}  // namespace zentra::runtime
