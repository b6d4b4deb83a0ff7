// Drives the host handshake with an arbitrary sequence of viewer messages over
// an in-memory environment: decoded envelopes, hand-built Hellos, genuine and
// forged key-exchange messages and tags, failing saves and pairing grants.
// Checks that no sequence crashes it and that every outcome is well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "proto/codec.hpp"
#include "session/handshake.hpp"
#include "unit/session/handshake_fixture.hpp"

namespace {

using namespace zentra;
using namespace zentra::session;
using namespace zentra::session::testing;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  base::Bytes take(std::size_t n) {
    n = std::min(n, size_ - pos_);
    base::Bytes out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::size_t kMaxSteps = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t setup = in.byte();
  FakeEnv env;
  env.list.items.push_back([] {
    Pairing p;
    p.id.fill(0x07);
    p.key = secret_of(0x77);
    p.viewer_device_id = kViewerId;
    return p;
  }());
  env.lock.failures = in.byte() % 8;

  HandshakeConfig config = (setup & 1) ? support_config() : quic_config();
  if (setup & 2) config.pin_verifier.reset();
  if (setup & 4) config.expected_viewer_device_id = "";
  if (setup & 8) config.expected_viewer_device_id.reset();
  HostHandshake hs(std::move(config));

  std::optional<SpakeState> viewer;
  std::optional<SpakeKeys> viewer_keys;
  base::Bytes host_message;

  for (std::size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
    const std::uint8_t op = in.byte();
    env.fail_persist = (op & 0x80) != 0;
    env.clock += in.byte();
    proto::Envelope message;
    switch (op % 6) {
      case 0: {
        auto decoded = proto::decode_envelope(in.take(in.byte()));
        if (decoded) message = std::move(*decoded);
        break;
      }
      case 1: {
        const std::uint8_t shape = in.byte();
        std::vector<std::int32_t> methods;
        for (std::uint8_t n = in.byte() % 4; n > 0; --n)
          methods.push_back(in.byte() % 5);
        base::Bytes pairing_id = (shape & 1) ? base::Bytes(16, 0x07) : in.take(shape % 20);
        message = hello(shape % 4, std::move(methods), (shape & 2) ? kViewerId : "", pairing_id);
        break;
      }
      case 2: {
        const std::uint8_t password = (in.byte() & 1) ? kPinW : 0x77;
        SpakeStart start =
            spake_start(false, in.byte() % 4, secret_of(password).view(), hs.config().binding);
        message = spake_message(start.message);
        viewer = std::move(start.state);
        break;
      }
      case 3: {
        base::Bytes forged = in.take(in.byte() % 40);
        message = spake_message(forged);
        break;
      }
      case 4: {
        if (viewer && !host_message.empty()) {
          auto keys = spake_finish(std::move(*viewer), host_message);
          viewer.reset();
          if (keys) viewer_keys = std::move(*keys);
        }
        message = viewer_keys ? confirm_message(viewer_keys->own_tag.view())
                              : confirm_message(in.take(in.byte() % 40));
        break;
      }
      case 5: {
        const proto::Envelope grant =
            grant_pairing(in.byte() % 4, (op & 0x40) ? kViewerId : "", "label", env).reply;
        require(std::holds_alternative<proto::AuthMessage>(grant.msg));
        continue;
      }
    }

    HandshakeOutcome outcome = handshake_step(hs, std::move(message), env);
    if (auto* cont = outcome_as<HandshakeOutcome::Continue>(outcome)) {
      require(!cont->replies.empty());
      require(hs.state_name() != HostHandshake::StateName::Finished);
      if (const auto* auth = reply_as<proto::AuthMessage>(cont->replies, 1)) {
        if (const auto* spake = auth->spake()) host_message = *spake;
      }
    } else if (auto* fail = outcome_as<HandshakeOutcome::Fail>(outcome)) {
      require(!fail->replies.empty());
      require(hs.state_name() == HostHandshake::StateName::Finished);
    } else if (outcome_as<HandshakeOutcome::Authenticated>(outcome) != nullptr) {
      require(hs.state_name() == HostHandshake::StateName::Finished);
    } else {
      require(hs.state_name() == HostHandshake::StateName::Established);
    }
    require(env.list.items.size() <= kMaxPairings + 1);
  }
  return 0;
}
