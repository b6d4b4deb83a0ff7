// Internal to the browser wing: one webrtcbin operation that replies through a
// GstPromise, awaited on the executor within a bound. The peer connection's
// answer step (viewer/web/web_peer_core.hpp) runs its operations through it.
#pragma once

#include <expected>
#include <functional>

#include "base/error.hpp"
#include "runtime/asio.hpp"
#include "viewer/web/gst_handles.hpp"

namespace zentra::viewer::gst {

// Calls `emit` with a new promise and waits for the reply; the replied
// promise, or the reply's error, or a time-out.
asio::awaitable<std::expected<PromiseRef, base::TextError>> run_promise(
    const std::function<void(GstPromise*)>& emit);

}  // namespace zentra::viewer::gst
