// zentra-test-viewer: the QUIC test viewer as a program, for whole-system
// tests that run the host as a separate process. It connects with a given
// device seed, pins the host key, authenticates with a PIN or a pairing,
// optionally asks for a pairing or sends clipboard text of a given size, then
// prints the messages it receives. `--hello-bytes` pads its Hello to a frame
// body of that size (a viewer sending a huge first message).
//
// Output, one line per event: "connected binding=<hex>", "auth status=<n>
// remaining=<n> lockout=<n> method=<n>" or "auth bye=<reason>", "pairing
// id=<hex> key=<hex>", "sent clipboard bytes=<n>", "message <name>" (with "seq=<n> bytes=<n>" for
// video frames), "end" when the host finishes its stream, "error <text>". Exit status 0 when every
// step worked, 1 otherwise, 2 for bad arguments.
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "tools/test_viewer/test_viewer.hpp"

namespace zentra::tools {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultTimeoutMs = 10'000;

// The names of the Envelope's members, in their order.
constexpr std::array<const char*, proto::kMsgMembers> kMessageNames = {
    "Hello",         "HelloAck",       "AuthMessage",
    "AuthResult",    "DisplayList",    "SelectDisplay",
    "VideoConfig",   "VideoFrame",     "KeyframeRequest",
    "QualityHint",   "PointerEvent",   "KeyEvent",
    "CursorShape",   "CursorPosition", "ClipboardData",
    "SpecialAction", "Stats",          "Ping",
    "Pong",          "Notice",         "Bye"};

struct Options {
  asio::ip::udp::endpoint host;
  std::optional<base::Bytes> seed;
  std::optional<base::Bytes> host_key;
  ViewerAuth auth;
  std::optional<std::string> request_pairing;
  std::size_t clipboard_bytes = 0;
  int messages = 0;
  std::chrono::milliseconds timeout{kDefaultTimeoutMs};
};

std::optional<base::Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  base::Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto* begin = text.data() + 2 * i;
    if (std::from_chars(begin, begin + 2, out[i], 16).ptr != begin + 2) return std::nullopt;
  }
  return out;
}

std::optional<asio::ip::udp::endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  error_code ec;
  const auto address = asio::ip::make_address(std::string(text.substr(0, colon)), ec);
  unsigned port = 0;
  const auto port_text = text.substr(colon + 1);
  if (ec ||
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec !=
          std::errc{} ||
      port > 65535) {
    return std::nullopt;
  }
  return asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(port));
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  bool have_host = false;
  if (argc % 2 == 0) return std::nullopt;  // a flag without its value
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view value = argv[i + 1];
    if (flag == "--connect") {
      auto host = parse_endpoint(value);
      if (!host) return std::nullopt;
      options.host = *host;
      have_host = true;
    } else if (flag == "--seed") {
      options.seed = from_hex(value);
    } else if (flag == "--host-key") {
      // A key that does not parse must not leave the host unpinned.
      auto key = from_hex(value);
      if (!key) return std::nullopt;
      options.host_key = std::move(*key);
    } else if (flag == "--device-id") {
      options.auth.device_id = value;
    } else if (flag == "--pin") {
      options.auth.pin = std::string(value);
    } else if (flag == "--pairing") {
      // "<id hex>:<key hex>"
      const auto colon = value.find(':');
      auto id = from_hex(value.substr(0, colon));
      auto key = colon == std::string_view::npos ? std::nullopt : from_hex(value.substr(colon + 1));
      if (!id || !key) return std::nullopt;
      options.auth.pairing = std::pair{*id, *key};
    } else if (flag == "--request-pairing") {
      options.request_pairing = std::string(value);
    } else if (flag == "--hello-bytes") {
      std::size_t bytes = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), bytes).ec != std::errc{}) {
        return std::nullopt;
      }
      options.auth.hello_body = bytes;
    } else if (flag == "--clipboard-bytes") {
      if (std::from_chars(value.data(), value.data() + value.size(), options.clipboard_bytes).ec !=
          std::errc{}) {
        return std::nullopt;
      }
    } else if (flag == "--messages") {
      if (std::from_chars(value.data(), value.data() + value.size(), options.messages).ec !=
          std::errc{}) {
        return std::nullopt;
      }
    } else if (flag == "--timeout-ms") {
      int ms = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), ms).ec != std::errc{}) {
        return std::nullopt;
      }
      options.timeout = std::chrono::milliseconds(ms);
    } else {
      return std::nullopt;
    }
  }
  if (!have_host || !options.seed || options.seed->size() != crypto::kEd25519SeedSize ||
      (options.host_key && options.host_key->size() != crypto::kEd25519PublicKeySize)) {
    return std::nullopt;
  }
  return options;
}

void print(const std::string& line) {
  std::cout << line << std::endl;
}

asio::awaitable<int> run_viewer(asio::any_io_executor executor, Options options) {
  transport::ClientOptions client;
  client.key = transport::device_keypair_from_seed(
      crypto::Ed25519Seed(std::span<const std::uint8_t, crypto::kEd25519SeedSize>(
          options.seed->data(), crypto::kEd25519SeedSize)));
  client.config.handshake_timeout = options.timeout;
  if (options.host_key) {
    transport::PublicKey pinned;
    std::copy(options.host_key->begin(), options.host_key->end(), pinned.begin());
    client.host_key = pinned;
  }
  auto viewer = co_await TestViewer::connect(executor, options.host, std::move(client));
  if (!viewer) {
    print("error " + viewer.error().message());
    co_return kExitFailed;
  }
  print("connected binding=" + base::to_hex((*viewer)->binding()));
  if (auto opened = co_await (*viewer)->open_control_stream(); !opened) {
    print("error " + opened.error().message());
    co_return kExitFailed;
  }
  auto outcome = co_await (*viewer)->authenticate(options.auth, options.timeout);
  if (!outcome) {
    print("error " + outcome.error().message());
    co_return kExitFailed;
  }
  if (outcome->bye) print("auth bye=" + std::to_string(outcome->bye->reason));
  if (outcome->result) {
    print("auth status=" + std::to_string(outcome->result->status) +
          " remaining=" + std::to_string(outcome->result->remaining_attempts) +
          " lockout=" + std::to_string(outcome->result->lockout_seconds) +
          " method=" + std::to_string(outcome->hello_ack ? outcome->hello_ack->auth_method : 0));
  }
  if (!outcome->authenticated()) co_return kExitFailed;

  if (options.request_pairing) {
    auto grant = co_await (*viewer)->request_pairing(*options.request_pairing, options.timeout);
    if (!grant) {
      print("error " + grant.error().message());
      co_return kExitFailed;
    }
    print("pairing id=" + base::to_hex(grant->pairing_id) +
          " key=" + base::to_hex(grant->pairing_key.view()));
  }
  if (options.clipboard_bytes > 0) {
    const proto::Envelope clipboard{
        proto::ClipboardData{std::string(options.clipboard_bytes, 'c')}};
    if (auto sent = co_await (*viewer)->send(clipboard); !sent) {
      print("error " + sent.error().message());
      co_return kExitFailed;
    }
    print("sent clipboard bytes=" + std::to_string(options.clipboard_bytes));
  }
  for (int i = 0; i < options.messages; ++i) {
    auto message = co_await (*viewer)->recv(options.timeout);
    if (!message) {
      print("error " + message.error().message());
      co_return kExitFailed;
    }
    if (!*message) {
      print("end");
      co_return kExitOk;
    }
    const auto& msg = (**message).msg;
    std::string line =
        "message " + std::string(msg.index() == 0 ? "none" : kMessageNames[msg.index() - 1]);
    if (const auto* frame = std::get_if<proto::VideoFrame>(&msg)) {
      line += " seq=" + std::to_string(frame->sequence) +
              " bytes=" + std::to_string(frame->data.size());
    }
    print(line);
  }
  co_return kExitOk;
}

}  // namespace
}  // namespace zentra::tools

int main(int argc, char** argv) {
  using namespace zentra;
  auto options = tools::parse(argc, argv);
  if (!options) {
    std::fprintf(
        stderr,
        "usage: zentra-test-viewer --connect HOST:PORT --seed HEX32 [--host-key HEX32]\n"
        "  [--device-id ID] [--pin PIN] [--pairing IDHEX:KEYHEX] [--request-pairing LABEL]\n"
        "  [--hello-bytes N] [--clipboard-bytes N] [--messages N] [--timeout-ms MS]\n");
    return tools::kExitUsage;
  }
  auto runtime = runtime::Runtime::build();
  if (!runtime) {
    std::fprintf(stderr, "zentra-test-viewer: %s\n", runtime.error().c_str());
    return tools::kExitFailed;
  }
  auto executor = (*runtime)->executor();
  auto done =
      asio::co_spawn(executor, tools::run_viewer(executor, std::move(*options)), asio::use_future);
  return done.get();
}
