#include "network/roster_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network_fixture.hpp"

namespace zentra::network {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zentra::testing::ScriptedResponse;

class RosterStepTest : public NetworkStepTest {
 protected:
  RosterOutcome roster_step(bool device_list_loaded) {
    return run(run_roster_step(RosterStep{.api = *api_,
                                          .directory = directory_,
                                          .registration = registration_,
                                          .data_dir = dir_.path(),
                                          .store = store_,
                                          .logger = logger_,
                                          .device_list_loaded = device_list_loaded,
                                          .clock = [] { return kNow; }}));
  }
  void serve_roster(const state::SignedRoster& roster) {
    cloud_->script("GET", "/v1/roster", {.body = state::signed_roster_serialize(roster)});
  }
  void refuse_roster(int status) {
    cloud_->script("GET", "/v1/roster", {.status = status, .body = R"({"error":"x"})"});
  }
  // What the device-list step left in the directory.
  void load_device_list(const std::vector<TestViewer>& viewers) {
    const std::vector<state::DeviceView> views = [&] {
      std::vector<state::DeviceView> out;
      for (const TestViewer& v : viewers)
        out.push_back({v.id, "n", "viewer", v.key_base64()});
      return out;
    }();
    viewer::update_viewer_directory(directory_, views, *store_);
  }

  const TestViewer listed_ = make_viewer("listed");
  const TestViewer rostered_ = make_viewer("rostered");
  const TestViewer cached_ = make_viewer("cached");
};

TEST_F(RosterStepTest, AFreshListWinsAndTheServedRosterIsCachedCompactly) {
  load_device_list({listed_});
  const state::SignedRoster served = signer_.sign({rostered_});
  // The server's own spacing and key order are not kept.
  cloud_->script("GET", "/v1/roster",
                 {.body = "{ \"keyId\": \"" + served.key_id + "\",\n \"signature\": \"" +
                          served.signature + "\", \"roster\": \"" + served.roster + "\" }"});

  EXPECT_EQ(roster_step(true), RosterOutcome::Cached);

  EXPECT_EQ(admitted(listed_), "listed");
  EXPECT_EQ(admitted(rostered_), std::nullopt);
  EXPECT_EQ(roster_file_text(), R"({"roster":")" + served.roster + R"(","signature":")" +
                                    served.signature + R"(","keyId":"key-1"})");
  EXPECT_FALSE(fs::exists(dir_ / "roster.json.tmp"));
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(RosterStepTest, AStaleCacheNeverReplacesAFreshList) {
  load_device_list({listed_});
  const state::SignedRoster stored = signer_.sign({cached_});
  write_roster_file(stored);
  refuse_roster(404);

  EXPECT_EQ(roster_step(true), RosterOutcome::Unchanged);

  EXPECT_EQ(admitted(listed_), "listed");
  EXPECT_EQ(admitted(cached_), std::nullopt);
  EXPECT_EQ(roster_file_text(), state::signed_roster_serialize(stored));
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(RosterStepTest, WithoutAListAFreshVerifiedRosterIsLoadedAndCached) {
  write_roster_file(signer_.sign({cached_}));
  const state::SignedRoster served = signer_.sign({rostered_});
  serve_roster(served);

  EXPECT_EQ(roster_step(false), RosterOutcome::FreshLoaded);

  EXPECT_EQ(admitted(rostered_), "rostered");
  EXPECT_EQ(admitted(cached_), std::nullopt);
  EXPECT_EQ(roster_file_text(), state::signed_roster_serialize(served));
  // The host's own entry is counted but never admitted.
  EXPECT_THAT(log_lines(), ElementsAre("network: loaded signed roster (2 devices)"));
}

TEST_F(RosterStepTest, WhenBothFailTheCachedRosterIsLoaded) {
  const state::SignedRoster stored = signer_.sign({cached_, rostered_});
  write_roster_file(stored);
  for (int status : {500, 401}) {
    SCOPED_TRACE(status);
    cloud_->reset();
    refuse_roster(status);
    directory_ = viewer::new_viewer_directory();

    EXPECT_EQ(roster_step(false), RosterOutcome::CacheLoaded);

    EXPECT_EQ(admitted(cached_), "cached");
    EXPECT_EQ(admitted(rostered_), "rostered");
    // A failed fetch, 401 included, leaves the cache as it was.
    EXPECT_EQ(roster_file_text(), state::signed_roster_serialize(stored));
  }
  EXPECT_THAT(log_lines(), ElementsAre("network: loaded offline signed roster (3 devices)",
                                       "network: loaded offline signed roster (3 devices)"));
}

TEST_F(RosterStepTest, AnUnusableCacheIsIgnoredSilently) {
  const RosterSigner stranger;
  state::SignedRoster tampered = signer_.sign({cached_});
  tampered.roster = signer_.sign({cached_, make_viewer("intruder")}).roster;
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nothing: no file at all
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"not json", std::string("{\"roster\":")},
      {"missing member", std::string(R"({"roster":"","signature":""})")},
      {"expired (now is exp)",
       state::signed_roster_serialize(signer_.sign({cached_}, kUser, kNow))},
      {"another account", state::signed_roster_serialize(signer_.sign({cached_}, "user-2"))},
      {"another key", state::signed_roster_serialize(stranger.sign({cached_}))},
      {"tampered", state::signed_roster_serialize(tampered)},
  };
  refuse_roster(503);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(roster_file());
    if (c.file) zentra::testing::write_text(roster_file(), *c.file);

    EXPECT_EQ(roster_step(false), RosterOutcome::Unchanged);

    EXPECT_EQ(admitted(cached_), std::nullopt);
    if (c.file) {
      EXPECT_EQ(roster_file_text(), *c.file);
    }
  }
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(RosterStepTest, AFetchedRosterThatDoesNotVerifyIsNeitherCachedNorLoaded) {
  const state::SignedRoster stored = signer_.sign({cached_});
  write_roster_file(stored);
  const RosterSigner stranger;
  for (const state::SignedRoster& bad :
       {signer_.sign({rostered_}, "user-2"), stranger.sign({rostered_}),
        signer_.sign({rostered_}, kUser, kNow - 1)}) {
    cloud_->reset();
    serve_roster(bad);
    directory_ = viewer::new_viewer_directory();

    // The cache stands in, as for a failed fetch.
    EXPECT_EQ(roster_step(false), RosterOutcome::CacheLoaded);
    EXPECT_EQ(admitted(rostered_), std::nullopt);
    EXPECT_EQ(admitted(cached_), "cached");
    EXPECT_EQ(roster_file_text(), state::signed_roster_serialize(stored));
  }
}

TEST_F(RosterStepTest, ACacheThatCannotBeWrittenIsNoFailure) {
  fs::create_directories(roster_file());  // a folder where the file should go
  serve_roster(signer_.sign({rostered_}));

  EXPECT_EQ(roster_step(false), RosterOutcome::FreshLoaded);

  EXPECT_EQ(admitted(rostered_), "rostered");
  EXPECT_TRUE(fs::is_directory(roster_file()));
  EXPECT_THAT(log_lines(), ElementsAre("network: loaded signed roster (2 devices)"));
}

}  // namespace
}  // namespace zentra::network
