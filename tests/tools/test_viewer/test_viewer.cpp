#include "tools/test_viewer/test_viewer.hpp"

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <string>
#include <variant>

#include "base/random.hpp"
#include "proto/codec.hpp"
#include "runtime/deadline.hpp"
#include "runtime/select.hpp"
#include "session/pake.hpp"
#include "session/pin.hpp"
#include "transport/framed_stream.hpp"

namespace zentra::tools {

transport::DeviceKeypair random_keypair() {
  return transport::device_keypair_from_seed(
      crypto::Ed25519Seed(base::random_array<crypto::kEd25519SeedSize>()));
}

void pad_hello(proto::Hello& hello, std::size_t body) {
  // Each step closes the gap; a length prefix that grows or shrinks a byte
  // on the way is made up by the next one.
  constexpr int kMaxSteps = 8;
  std::string& name = hello.viewer_display_name;
  for (int step = 0; step < kMaxSteps; ++step) {
    const std::size_t len = proto::encoded_len(proto::Envelope{hello});
    if (len == body) return;
    if (len < body) {
      name.append(body - len, 'x');
    } else {
      const std::size_t cut = std::min(len - body, name.size());
      if (cut == 0) return;
      name.resize(name.size() - cut);
    }
  }
}

TestViewer::TestViewer(transport::ClientConnected connected)
    : connection_(std::move(connected.connection)),
      host_key_(connected.host_key),
      binding_(connected.binding) {}

asio::awaitable<std::expected<std::unique_ptr<TestViewer>, transport::TransportError>>
TestViewer::connect(asio::any_io_executor executor, asio::ip::udp::endpoint host,
                    transport::ClientOptions options) {
  auto connected = co_await transport::connect_to_host(executor, host, std::move(options));
  if (!connected) co_return std::unexpected(connected.error());
  co_return std::unique_ptr<TestViewer>(new TestViewer(std::move(*connected)));
}

asio::awaitable<TestViewer::Result> TestViewer::open_control_stream() {
  auto stream = co_await transport::open_stream(connection_);
  if (!stream) co_return std::unexpected(stream.error());
  stream_ = std::move(*stream);
  co_return Result();
}

asio::awaitable<TestViewer::Result> TestViewer::send(const proto::Envelope& envelope) {
  co_return co_await transport::send_message(stream_.send, envelope);
}

asio::awaitable<TestViewer::Result> TestViewer::send_bytes(base::ByteView bytes) {
  co_return co_await stream_.send.write_all(bytes);
}

asio::awaitable<TestViewer::Message> TestViewer::recv(std::chrono::steady_clock::duration timeout) {
  auto next = transport::next_message(stream_.recv, buffer_);
  auto deadline = runtime::sleep_branch(timeout);
  auto got = co_await runtime::select(std::move(next), std::move(deadline));
  if (std::holds_alternative<runtime::Elapsed>(got))
    co_return std::unexpected(transport::TransportError::stream_read("timed out"));
  co_return std::move(std::get<transport::RecvOutput>(got));
}

namespace {

constexpr std::uint32_t kProtocolVersion = 1;

transport::TransportError protocol_error(const std::string& text) {
  return transport::TransportError::stream_read("test viewer: " + text);
}

}  // namespace

asio::awaitable<std::expected<AuthOutcome, transport::TransportError>> TestViewer::authenticate(
    ViewerAuth auth, std::chrono::steady_clock::duration timeout) {
  AuthOutcome outcome;
  proto::Hello hello;
  hello.protocol_version = kProtocolVersion;
  hello.kind = proto::SessionKind::SameAccount;
  hello.viewer_device_id = auth.device_id;
  hello.viewer_display_name = auth.display_name;
  hello.client_version = auth.client_version;
  if (auth.pin) hello.auth_methods.push_back(proto::AuthMethod::Pin);
  if (auth.pairing) {
    hello.auth_methods.push_back(proto::AuthMethod::Pairing);
    hello.pairing_id = auth.pairing->first;
  }
  if (auth.hello_body) pad_hello(hello, *auth.hello_body);
  // Named: g++ 12 destroys temporaries inside a co_await expression twice.
  const proto::Envelope hello_envelope{std::move(hello)};
  if (auto sent = co_await send(hello_envelope); !sent) {
    co_return std::unexpected(sent.error());
  }

  // The next message, a Bye ending the exchange, or an error.
  auto next = [&]()
      -> asio::awaitable<std::expected<std::optional<proto::Envelope>, transport::TransportError>> {
    auto got = co_await recv(timeout);
    if (!got) co_return std::unexpected(got.error());
    if (!*got) co_return std::unexpected(protocol_error("host ended the stream"));
    if (auto* bye = std::get_if<proto::Bye>(&(**got).msg)) {
      outcome.bye = *bye;
      co_return std::optional<proto::Envelope>();
    }
    co_return std::move(*got);
  };

  auto ack = co_await next();
  if (!ack) co_return std::unexpected(ack.error());
  if (!*ack) co_return outcome;
  auto* hello_ack = std::get_if<proto::HelloAck>(&(**ack).msg);
  if (hello_ack == nullptr) co_return std::unexpected(protocol_error("expected HelloAck"));
  outcome.hello_ack = *hello_ack;
  if (hello_ack->auth_method == proto::AuthMethod::Unspecified) {
    auto refusal = co_await next();
    if (!refusal) co_return std::unexpected(refusal.error());
    if (*refusal) {
      if (auto* result = std::get_if<proto::AuthResult>(&(**refusal).msg)) outcome.result = *result;
    }
    co_return outcome;
  }

  auto host_spake = co_await next();
  if (!host_spake) co_return std::unexpected(host_spake.error());
  if (!*host_spake) co_return outcome;
  auto* host_auth = std::get_if<proto::AuthMessage>(&(**host_spake).msg);
  if (host_auth == nullptr || host_auth->spake() == nullptr) {
    co_return std::unexpected(protocol_error("expected the host's SPAKE2 message"));
  }
  const base::Bytes host_message = *host_auth->spake();

  base::SecretArray<session::kSpakePasswordSize> password;
  const auto method = static_cast<std::uint8_t>(hello_ack->auth_method);
  if (hello_ack->auth_method == proto::AuthMethod::Pin && auth.pin && hello_ack->argon2) {
    const session::KdfParams params{hello_ack->argon2->memory_kib, hello_ack->argon2->iterations,
                                    hello_ack->argon2->parallelism};
    auto secret = session::derive_pin_secret(*auth.pin, hello_ack->pin_salt, params);
    if (!secret) co_return std::unexpected(protocol_error(secret.error().message()));
    password = std::move(*secret);
  } else if (hello_ack->auth_method == proto::AuthMethod::Pairing && auth.pairing &&
             auth.pairing->second.size() == session::kSpakePasswordSize) {
    password = base::SecretArray<session::kSpakePasswordSize>(
        std::span<const std::uint8_t, session::kSpakePasswordSize>(auth.pairing->second.data(),
                                                                   session::kSpakePasswordSize));
  } else {
    co_return std::unexpected(protocol_error("host chose a method the viewer did not offer"));
  }

  auto start = session::spake_start(false, method, password.view(), binding_);
  proto::AuthMessage spake;
  spake.step = proto::AuthMessage::Spake{base::Bytes(start.message.begin(), start.message.end())};
  const proto::Envelope spake_envelope{std::move(spake)};
  if (auto sent = co_await send(spake_envelope); !sent) {
    co_return std::unexpected(sent.error());
  }

  auto host_confirm = co_await next();
  if (!host_confirm) co_return std::unexpected(host_confirm.error());
  if (!*host_confirm) co_return outcome;
  auto* confirm = std::get_if<proto::AuthMessage>(&(**host_confirm).msg);
  if (confirm == nullptr || confirm->confirm() == nullptr) {
    co_return std::unexpected(protocol_error("expected the host's confirmation"));
  }
  auto keys = session::spake_finish(std::move(start.state), host_message);
  if (!keys) co_return std::unexpected(protocol_error(keys.error().message()));
  outcome.host_tag_valid = session::tags_equal(*keys, *confirm->confirm()).has_value();

  proto::AuthMessage own;
  own.step = proto::AuthMessage::Confirm{
      base::Bytes(keys->own_tag.view().begin(), keys->own_tag.view().end())};
  const proto::Envelope confirm_envelope{std::move(own)};
  if (auto sent = co_await send(confirm_envelope); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto final_result = co_await next();
  if (!final_result) co_return std::unexpected(final_result.error());
  if (*final_result) {
    if (auto* result = std::get_if<proto::AuthResult>(&(**final_result).msg))
      outcome.result = *result;
  }
  co_return outcome;
}

asio::awaitable<std::expected<proto::PairingGrant, transport::TransportError>>
TestViewer::request_pairing(std::string label, std::chrono::steady_clock::duration timeout) {
  proto::AuthMessage request;
  request.step = proto::PairingRequest{std::move(label)};
  const proto::Envelope request_envelope{std::move(request)};
  if (auto sent = co_await send(request_envelope); !sent) {
    co_return std::unexpected(sent.error());
  }
  for (;;) {
    auto got = co_await recv(timeout);
    if (!got) co_return std::unexpected(got.error());
    if (!*got) co_return std::unexpected(protocol_error("host ended the stream"));
    if (auto* message = std::get_if<proto::AuthMessage>(&(**got).msg)) {
      if (auto* grant = message->pairing_grant()) {
        co_return proto::PairingGrant{grant->pairing_id, grant->pairing_key.clone()};
      }
    }
  }
}

bool TestViewer::finish() {
  return stream_.send.finish();
}

void TestViewer::freeze() {
  transport::freeze_connection(connection_);
}

}  // namespace zentra::tools
