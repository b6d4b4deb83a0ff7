// The release check and the download against the development cloud's release
// server, over real TLS.
#include "update/release_check.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json_writer.hpp"
#include "support/async.hpp"
#include "support/devcloud.hpp"
#include "update/release_client.hpp"
#include "update/staged_update.hpp"
#include "update_fixture.hpp"

namespace zentra::update {
namespace {

using namespace std::chrono_literals;
using testing::tree;
using zentra::testing::DevCloud;
using zentra::testing::ScriptedResponse;
namespace fs = std::filesystem;

constexpr std::uint8_t kSeed = 21;
constexpr std::string_view kCheckPath = "/v1/apps/orvix-remote/check";
// Generous for a slow machine; shorter where a case stalls the server on
// purpose, but still long enough for a TLS handshake on a busy one.
constexpr auto kTestTimeout = 60s;
constexpr auto kStallTimeout = 3s;

class ReleaseServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new DevCloud();
    cloud_->trust_ca();
    keys_ = new zentra::testing::TempDir();
    testing::write_signing_key(key_file(), kSeed);
  }
  static void TearDownTestSuite() {
    delete cloud_;
    delete keys_;
  }
  void SetUp() override { cloud_->reset(); }

  static fs::path key_file() { return keys_->path() / "release-key.pem"; }

  static ReleaseConfig config(std::chrono::steady_clock::duration timeout = kTestTimeout) {
    ReleaseConfig c = testing::config_trusting(zentra::testing::SodiumKey(kSeed),
                                               cloud_->origins().https + "/v1/apps/orvix-remote");
    c.check_timeout = timeout;
    c.download_timeout = timeout;
    return c;
  }

  // Publishes a release; `extra` holds more members of the command (JSON).
  static std::string publish(std::int64_t version_code, std::string_view extra = "") {
    std::string command = "{\"keyFile\":\"" + key_file().string() +
                          "\",\"versionCode\":" + std::to_string(version_code);
    if (!extra.empty()) command += "," + std::string(extra);
    return cloud_->command("release/publish", command + "}");
  }

  // The limit for a request the server answers as `response` would.
  static ReleaseConfig config_for(const ScriptedResponse& response) {
    const bool stalls = response.hang || response.stall_after_bytes.has_value();
    return config(stalls ? kStallTimeout : kTestTimeout);
  }

  static std::expected<std::optional<TolvakManifest>, UpdateError> check(
      const ReleaseConfig& c = config()) {
    auto client = make_release_client();
    EXPECT_TRUE(client);
    return zentra::testing::run_async(check_for_update(*client, c));
  }

  static std::expected<StagedUpdate, UpdateError> download(const fs::path& data_dir,
                                                           const TolvakManifest& manifest,
                                                           const ReleaseConfig& c = config()) {
    auto client = make_release_client();
    EXPECT_TRUE(client);
    return zentra::testing::run_async(stage_update(*client, c, data_dir, manifest));
  }

  static inline DevCloud* cloud_ = nullptr;
  static inline zentra::testing::TempDir* keys_ = nullptr;
};

TEST_F(ReleaseServer, FindsANewerVerifiedReleaseWithOneBareRequest) {
  publish(20);
  auto found = check();
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version_name, "0.1.20");

  const auto records = cloud_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].method, "GET");
  EXPECT_EQ(records[0].path,
            "/v1/apps/orvix-remote/check?platform=windows-x64-host&channel=stable&versionCode=19");
  // No user agent, no headers of the program's own.
  EXPECT_EQ(records[0].header_names(), std::vector<std::string>{"Host"});
}

TEST_F(ReleaseServer, ReportsNoNewerReleaseButStillChecksOlderOnes) {
  publish(19);
  auto same = check();
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_FALSE(same->has_value());

  publish(3, R"("minVersionCode":1000)");
  auto older = check();
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->has_value());

  publish(19, R"("tamper":{"notes":"changed"})");
  EXPECT_EQ(check().error().message(), "signature is not from a trusted release key");
  publish(19, R"("tamper":{"signature":"AAAA"})");
  EXPECT_EQ(check().error().message(), "malformed signature");
  publish(20, R"("manifest":{"channel":"beta"})");
  EXPECT_EQ(check().error().message(), "invalid Core release manifest");
}

TEST_F(ReleaseServer, PassesOnTheClientsTexts) {
  const std::string url =
      config().base_url + "/check?platform=windows-x64-host&channel=stable&versionCode=19";
  struct Case {
    const char* what;
    ScriptedResponse response;
    std::string text;  // expected text, or its beginning when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"404",
       {.status = 404, .body = "{}"},
       "HTTP status client error (404 Not Found) for url (" + url + ")"},
      {"500",
       {.status = 500, .body = "oops"},
       "HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
      {"302 is not followed",
       {.status = 302,
        .headers = {{"Location", cloud_->origins().https + "/elsewhere"}},
        .body = "moved"},
       "error decoding response body",
       true},
      {"versionCode 20.0",
       {.status = 200, .body = R"({"manifest":{"versionCode":20.0}})"},
       "error decoding response body",
       true},
      {"stalled body",
       {.status = 200, .body = std::string(100, ' '), .stall_after_bytes = 10},
       "request or response body error",
       true},
      {"no answer at all", {.hang = true}, "error sending request for url (" + url + ")"},
  };
  for (const Case& c : cases) {
    cloud_->reset();
    cloud_->script("GET", kCheckPath, c.response);
    auto found = check(config_for(c.response));
    ASSERT_FALSE(found) << c.what;
    if (c.prefix) {
      EXPECT_TRUE(found.error().message().starts_with(c.text))
          << c.what << ": " << found.error().message();
    } else {
      EXPECT_EQ(found.error().message(), c.text) << c.what;
    }
    for (const auto& record : cloud_->records())
      EXPECT_EQ(record.path.find("/elsewhere"), std::string::npos);
  }
}

TEST_F(ReleaseServer, FailsWithTheConnectionErrorWhenNobodyListens) {
  ReleaseConfig c = config();
  c.base_url = "https://127.0.0.1:1/v1/apps/orvix-remote";
  EXPECT_EQ(check(c).error().message(),
            "error sending request for url (https://127.0.0.1:1/v1/apps/orvix-remote/check?"
            "platform=windows-x64-host&channel=stable&versionCode=19)");
}

TEST_F(ReleaseServer, StagesTheDownloadedBuild) {
  // The hash in upper case is signed that way and still matches the package.
  publish(20, R"("upperCaseSha256":true)");
  auto found = check();
  ASSERT_TRUE(found && found->has_value());
  const TolvakManifest manifest = **found;
  EXPECT_EQ(manifest.sha256.find_first_of("abcdef"), std::string::npos) << manifest.sha256;

  zentra::testing::TempDir data;
  auto staged = download(data.path(), manifest);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_TRUE(fs::is_regular_file(staged->stage.path() / "easytier/Packet.dll"));
  EXPECT_NE(
      static_cast<unsigned>(fs::status(staged->stage.path() / "zentra-host.exe").permissions()) &
          0100u,
      0u);
  const auto records = cloud_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].path, "/v1/apps/orvix-remote/windows-x64-host/releases/20/download");
  EXPECT_EQ(records[1].header_names(), std::vector<std::string>{"Host"});
}

TEST_F(ReleaseServer, DownloadFailuresLeaveNothingOnDisk) {
  const std::string download_path = "/v1/apps/orvix-remote/windows-x64-host/releases/20/download";
  const std::string url = config().base_url + "/windows-x64-host/releases/20/download";
  struct Case {
    const char* what;
    std::string publish_extra;
    std::optional<ScriptedResponse> download;
    std::string text;
    bool prefix = false;
  };
  const Case cases[] = {
      {"one byte more", R"("sizeDelta":1)", std::nullopt, "Core download exceeded its signed size"},
      {"one byte short", R"("sizeDelta":-1)", std::nullopt,
       "Core download failed its size or SHA-256 check"},
      {"other bytes", R"("manifest":{"sha256":")" + std::string(64, '0') + "\"}", std::nullopt,
       "Core download failed its size or SHA-256 check"},
      {"404", "", ScriptedResponse{.status = 404},
       "HTTP status client error (404 Not Found) for url (" + url + ")"},
      {"500", "", ScriptedResponse{.status = 500},
       "HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
      {"302 body taken as the package", "", ScriptedResponse{.status = 302, .body = "moved"},
       "Core download failed its size or SHA-256 check"},
      {"stalled body", "",
       ScriptedResponse{.status = 200, .body = std::string(500, 'x'), .stall_after_bytes = 10},
       "request or response body error", true},
  };
  for (const Case& c : cases) {
    cloud_->reset();
    publish(20, c.publish_extra);
    if (c.download) cloud_->script("GET", download_path, *c.download);
    auto found = check();
    ASSERT_TRUE(found && found->has_value()) << c.what;
    zentra::testing::TempDir data;
    auto staged =
        download(data.path(), **found, config_for(c.download.value_or(ScriptedResponse{})));
    ASSERT_FALSE(staged) << c.what;
    if (c.prefix) {
      EXPECT_TRUE(staged.error().message().starts_with(c.text))
          << c.what << ": " << staged.error().message();
    } else {
      EXPECT_EQ(staged.error().message(), c.text) << c.what;
    }
    EXPECT_TRUE(tree(data.path()).empty()) << c.what;
  }
}

}  // namespace
}  // namespace zentra::update
