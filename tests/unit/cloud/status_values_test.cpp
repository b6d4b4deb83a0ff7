#include <gtest/gtest.h>

#include "cloud/et_status.hpp"
#include "cloud/signal_status.hpp"

namespace zentra::cloud {
namespace {

TEST(StatusValues, SignalJsonMembersComeSortedByKey) {
  const std::pair<SignalStatus, std::string> cases[] = {
      {signal_state::Disconnected{}, R"({"state":"disconnected"})"},
      {signal_state::Connecting{}, R"({"state":"connecting"})"},
      {signal_state::Connected{}, R"({"connId":"","onlinePeers":0,"state":"connected"})"},
      {signal_state::Connected{"c-1", 3},
       R"({"connId":"c-1","onlinePeers":3,"state":"connected"})"},
      {signal_state::Revoked{}, R"({"state":"revoked"})"},
      {signal_state::Error{"boom \"x\""}, R"({"message":"boom \"x\"","state":"error"})"},
  };
  for (const auto& [status, json] : cases)
    EXPECT_EQ(signal_status_to_value(status).text(), json);
}

TEST(StatusValues, EtJsonMembersComeSortedByKey) {
  const std::pair<EtStatus, std::string> cases[] = {
      {et_state::Stopped{}, R"({"state":"stopped"})"},
      {et_state::NotInstalled{}, R"({"state":"notInstalled"})"},
      {et_state::Starting{}, R"({"state":"starting"})"},
      {et_state::Running{"10.1.2.3", 15888, "2026-01-01T00:00:00Z"},
       R"({"expiresAt":"2026-01-01T00:00:00Z","ipv4":"10.1.2.3","rpcPort":15888,"state":"running"})"},
      {et_state::Unavailable{}, R"({"state":"unavailable"})"},
      {et_state::Revoked{}, R"({"state":"revoked"})"},
      {et_state::Error{"gone"}, R"({"message":"gone","state":"error"})"},
  };
  for (const auto& [status, json] : cases)
    EXPECT_EQ(et_status_to_value(status).text(), json);
}

}  // namespace
}  // namespace zentra::cloud
