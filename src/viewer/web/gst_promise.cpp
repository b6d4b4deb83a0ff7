#include "viewer/web/gst_promise.hpp"

#include <optional>
#include <string>

#include "runtime/deadline.hpp"
#include "runtime/queue.hpp"
#include "runtime/select.hpp"

namespace zentra::viewer::gst {
namespace {

// webrtcbin answers an offer in milliseconds; a stack that does not answer an
// operation within this time is treated as broken rather than waited on.
constexpr std::chrono::seconds kOperationLimit{10};

using ReplySender = runtime::QueueSender<bool>;

// The text of a promise's reply error, if it carries one.
std::optional<std::string> reply_error(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    return "WebRTC operation interrupted";
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* raw = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
  const ErrorRef error(raw);
  return error != nullptr ? error->message : "WebRTC operation failed";
}

}  // namespace

asio::awaitable<std::expected<PromiseRef, base::TextError>> run_promise(
    const std::function<void(GstPromise*)>& emit) {
  auto [tx, rx] = runtime::make_queue<bool>(1);
  // The promise owns the sender: the queue stays open while it may reply.
  PromiseRef promise(gst_promise_new_with_change_func(
      [](GstPromise*, gpointer sender) { (void)static_cast<ReplySender*>(sender)->try_send(true); },
      new ReplySender(std::move(tx)),
      [](gpointer sender) { delete static_cast<ReplySender*>(sender); }));
  emit(promise.get());
  auto outcome = co_await runtime::select(rx.recv(), runtime::sleep_branch(kOperationLimit));
  if (std::holds_alternative<runtime::Elapsed>(outcome)) {
    gst_promise_interrupt(promise.get());
    co_return std::unexpected(base::TextError("WebRTC operation timed out"));
  }
  if (auto error = reply_error(promise.get())) co_return std::unexpected(base::TextError(*error));
  co_return std::move(promise);
}

}  // namespace zentra::viewer::gst
