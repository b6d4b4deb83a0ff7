// What the network-step tests share: the development cloud over HTTPS, a
// data directory with a host state, a registration whose roster key the
// tests sign with, the cycle's directory, a log read back line by line, and
// a runtime on which the steps run.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json_writer.hpp"
#include "base/random.hpp"
#include "cloud/server_api.hpp"
#include "crypto/ed25519.hpp"
#include "runtime/logger.hpp"
#include "runtime/runtime.hpp"
#include "state/host_state_store.hpp"
#include "state/shared_host_state.hpp"
#include "state/signed_roster.hpp"
#include "state/state_protector.hpp"
#include "support/captured_log.hpp"
#include "support/devcloud.hpp"
#include "support/temp_dir.hpp"
#include "viewer/quic/viewer_directory.hpp"

namespace zentra::network::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kUser = "user-1";
inline constexpr std::string_view kOwnId = "host-1";
inline constexpr std::uint64_t kNow = 1'800'000'000;

// A viewer device: its id and a 32-byte key (any bytes will do for the
// directory).
struct TestViewer {
  std::string id;
  base::ByteArray<32> key;

  std::string key_base64() const { return base::encode_base64(key); }
};

inline TestViewer make_viewer(std::string id) {
  return {std::move(id), base::random_array<32>()};
}

// A signed roster over the given viewers (and the host itself).
class RosterSigner {
 public:
  RosterSigner() : key_(base::random_array<32>()) {}

  std::string public_base64() const { return base::encode_base64(key_.public_key()); }

  std::string document(const std::vector<TestViewer>& viewers, std::string_view user,
                       std::uint64_t exp) const {
    base::JsonWriter w;
    w.begin_object();
    w.key("v");
    w.unsigned_integer(1);
    w.key("userSub");
    w.string(user);
    w.key("iat");
    w.unsigned_integer(kNow - 60);
    w.key("exp");
    w.unsigned_integer(exp);
    w.key("devices");
    w.begin_array();
    auto entry = [&](std::string_view id, std::string_view kind, const std::string& key) {
      w.begin_object();
      w.key("id");
      w.string(id);
      w.key("name");
      w.string(id);
      w.key("kind");
      w.string(kind);
      w.key("publicKey");
      w.string(key);
      w.end_object();
    };
    entry(kOwnId, "host", base::encode_base64(base::random_array<32>()));
    for (const TestViewer& v : viewers)
      entry(v.id, "viewer", v.key_base64());
    w.end_array();
    w.end_object();
    return w.text();
  }

  state::SignedRoster sign(const std::vector<TestViewer>& viewers, std::string_view user = kUser,
                           std::uint64_t exp = kNow + 3600) const {
    const std::string doc = document(viewers, user, exp);
    const auto signature = key_.sign(base::as_bytes(doc));
    return {base::encode_base64(base::as_bytes(doc)), base::encode_base64(signature), "key-1"};
  }

 private:
  crypto::Ed25519SigningKey key_;
};

// {"devices":[...]} as the account server sends it.
inline std::string devices_body(const std::vector<TestViewer>& viewers) {
  std::string body = R"({"devices":[{"id":")" + std::string(kOwnId) +
                     R"(","name":"me","kind":"host","publicKey":"AAAA","self":true})";
  for (const TestViewer& v : viewers) {
    body += R"(,{"id":")" + v.id + R"(","name":"n","kind":"viewer","publicKey":")" +
            v.key_base64() + R"("})";
  }
  return body + "]}";
}

class NetworkStepTest : public zentra::testing::DevCloudSuite {
 protected:
  void SetUp() override {
    DevCloudSuite::SetUp();
    auto built = runtime::Runtime::build();
    ASSERT_TRUE(built.has_value());
    runtime_ = std::move(*built);
    auto loaded = state::load_host_state(
        dir_ / "host-state.bin",
        std::make_unique<state::DpapiProtector>(dir_ / platform::kDataProtectionKeyFile));
    ASSERT_TRUE(loaded.has_value());
    store_ = state::share_host_state(std::move(*loaded));
    registration_.server_url = cloud_->origins().https;
    registration_.device_id = std::string(kOwnId);
    registration_.user_sub = std::string(kUser);
    registration_.device_token = base::SecretString("token");
    registration_.roster_key = signer_.public_base64();
    auto api = cloud::server_api_new(registration_.server_url, registration_.device_token.view());
    ASSERT_TRUE(api.has_value());
    api_.emplace(std::move(*api));
  }

  void TearDown() override { runtime_.reset(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }

  std::vector<std::string> log_lines() const { return log_.messages(); }

  fs::path roster_file() const { return dir_ / "roster.json"; }
  std::string roster_file_text() const { return zentra::testing::read_text(roster_file()); }
  void write_roster_file(const state::SignedRoster& roster) {
    zentra::testing::write_text(roster_file(), state::signed_roster_serialize(roster));
  }

  std::optional<std::string> admitted(const TestViewer& v) const {
    return viewer::directory_lookup(directory_, v.key);
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  zentra::testing::TempDir dir_{"zentra-network-"};
  zentra::testing::CapturedLog log_;
  const runtime::Logger& logger_ = log_.logger();
  state::HostStateHandle store_;
  state::Registration registration_;
  RosterSigner signer_;
  std::optional<cloud::ServerApi> api_;
  viewer::ViewerDirectory directory_ = viewer::new_viewer_directory();
};

}  // namespace zentra::network::testing
