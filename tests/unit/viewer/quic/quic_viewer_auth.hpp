// The viewer's side of the authentication exchange, played with the QUIC
// test viewer: Hello, then SPAKE2 with the PIN's Argon2id secret or a pairing
// key, then the confirmation tags. Shared by the end-to-end test and the
// session benchmark; reports what went wrong as text instead of asserting.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <utility>

#include "base/secret.hpp"
#include "proto/messages.hpp"
#include "runtime/asio.hpp"
#include "session/pake.hpp"
#include "session/pin.hpp"
#include "tools/test_viewer/test_viewer.hpp"

namespace zentra::viewer::testing {

inline constexpr std::chrono::seconds kViewerRecvTimeout{10};

// How a viewer proves itself: the PIN, or a pairing it was granted (tried
// first, with the PIN as the fallback method).
struct Credentials {
  std::string pin;
  base::Bytes pairing_id;
  base::SecretBytes pairing_key;
};

// What the host answered: the AuthResult's status and remaining attempts, and
// the method of its HelloAck.
struct AuthOutcome {
  std::int32_t status = 0;
  std::int32_t method = 0;
  std::uint32_t remaining = 0;
};

// The next message; an error text for an ended stream or a failed read.
inline asio::awaitable<std::expected<proto::Envelope, std::string>> next_message(
    tools::TestViewer& viewer, std::chrono::steady_clock::duration timeout = kViewerRecvTimeout) {
  auto message = co_await viewer.recv(timeout);
  if (!message) co_return std::unexpected(message.error().message());
  if (!*message) co_return std::unexpected(std::string("the host finished its stream"));
  co_return std::move(**message);
}

// g++ 12 mishandles temporaries that live across a co_await inside one
// expression, so envelopes are built as named values and sent through this.
inline asio::awaitable<std::expected<void, std::string>> send_envelope(tools::TestViewer& viewer,
                                                                       proto::Envelope envelope) {
  auto sent = co_await viewer.send(envelope);
  if (!sent) co_return std::unexpected(sent.error().message());
  co_return std::expected<void, std::string>();
}

inline asio::awaitable<std::expected<AuthOutcome, std::string>> viewer_authenticate(
    tools::TestViewer& viewer, std::string device_id, const Credentials& credentials) {
  using Failed = std::unexpected<std::string>;
  auto opened = co_await viewer.open_control_stream();
  if (!opened) co_return Failed("control stream: " + opened.error().message());

  proto::Hello hello;
  hello.protocol_version = 1;
  hello.kind = proto::SessionKind::SameAccount;
  hello.viewer_device_id = std::move(device_id);
  hello.viewer_display_name = "Test viewer";
  hello.auth_methods.push_back(proto::AuthMethod::Pin);
  if (!credentials.pairing_id.empty()) {
    hello.auth_methods.push_back(proto::AuthMethod::Pairing);
    hello.pairing_id = credentials.pairing_id;
  }
  proto::Envelope hello_envelope{std::move(hello)};
  if (auto sent = co_await send_envelope(viewer, std::move(hello_envelope)); !sent) {
    co_return Failed(sent.error());
  }

  auto ack_envelope = co_await next_message(viewer);
  if (!ack_envelope) co_return Failed(ack_envelope.error());
  const auto* ack = std::get_if<proto::HelloAck>(&ack_envelope->msg);
  if (ack == nullptr) co_return Failed("the host did not answer with HelloAck");
  AuthOutcome outcome{0, ack->auth_method, 0};
  if (ack->auth_method == proto::AuthMethod::Unspecified) {
    auto refused = co_await next_message(viewer);
    if (!refused) co_return Failed(refused.error());
    if (const auto* result = std::get_if<proto::AuthResult>(&refused->msg)) {
      outcome.status = result->status;
    }
    co_return outcome;
  }

  base::SecretBytes password;
  if (ack->auth_method == proto::AuthMethod::Pin) {
    if (!ack->argon2) co_return Failed("PIN method without Argon2id parameters");
    session::KdfParams params{ack->argon2->memory_kib, ack->argon2->iterations,
                              ack->argon2->parallelism};
    // Argon2id takes tens of milliseconds: off the thread that runs this
    // viewer's QUIC endpoint, so its acknowledgements keep leaving on time
    // (a stalled viewer reads to the host as a long round trip).
    using Derived = decltype(session::derive_pin_secret(credentials.pin, ack->pin_salt, params));
    static asio::thread_pool kdf_thread(1);
    auto w = co_await asio::co_spawn(
        kdf_thread,
        [&]() -> asio::awaitable<Derived> {
          co_return session::derive_pin_secret(credentials.pin, ack->pin_salt, params);
        },
        asio::use_awaitable);
    if (!w) co_return Failed("PIN derivation: " + w.error().message());
    password = base::SecretBytes(base::ByteView(w->view()));
  } else {
    password = credentials.pairing_key.clone();
  }
  if (password.size() != session::kSpakePasswordSize) co_return Failed("no usable password");

  auto host_spake = co_await next_message(viewer);
  if (!host_spake) co_return Failed(host_spake.error());
  const auto* spake = std::get_if<proto::AuthMessage>(&host_spake->msg);
  if (spake == nullptr || spake->spake() == nullptr) co_return Failed("no host SPAKE2 message");
  session::SpakeStart mine = session::spake_start(
      false, static_cast<std::uint8_t>(ack->auth_method),
      session::SpakePassword(password.data(), session::kSpakePasswordSize), viewer.binding());
  proto::AuthMessage spake_reply;
  spake_reply.step = proto::AuthMessage::Spake{base::to_bytes(mine.message)};
  proto::Envelope spake_envelope{std::move(spake_reply)};
  if (auto sent = co_await send_envelope(viewer, std::move(spake_envelope)); !sent) {
    co_return Failed(sent.error());
  }
  auto keys = session::spake_finish(std::move(mine.state), *spake->spake());
  if (!keys) co_return Failed("SPAKE2: " + keys.error().message());

  auto host_confirm = co_await next_message(viewer);
  if (!host_confirm) co_return Failed(host_confirm.error());
  proto::AuthMessage confirm;
  confirm.step = proto::AuthMessage::Confirm{base::to_bytes(keys->own_tag.view())};
  proto::Envelope confirm_envelope{std::move(confirm)};
  if (auto sent = co_await send_envelope(viewer, std::move(confirm_envelope)); !sent) {
    co_return Failed(sent.error());
  }
  auto result = co_await next_message(viewer);
  if (!result) co_return Failed(result.error());
  if (const auto* r = std::get_if<proto::AuthResult>(&result->msg)) {
    outcome.status = r->status;
    outcome.remaining = r->remaining_attempts;
  }
  co_return outcome;
}

}  // namespace zentra::viewer::testing
