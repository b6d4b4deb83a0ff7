#include "state/server_records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zentra::state {
namespace {

template <class T>
std::function<std::string(std::string_view)> outcome_of(
    std::expected<T, base::JsonError> (*reader)(std::string_view)) {
  return [reader](std::string_view body) {
    auto result = reader(body);
    return result ? std::string("<ok>") : result.error().message();
  };
}

TEST(ServerRecords, ReadingRulesPerRecord) {
  const auto devices = outcome_of(read_devices_response);
  const auto error_body = outcome_of(read_server_error_body);
  const auto grant = outcome_of(read_et_grant);
  const auto ice = outcome_of(read_ice);
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string_view body;
    std::string_view outcome;
  };
  const Case cases[] = {
      {devices, R"({"devices":[]})", "<ok>"},
      {devices, R"({})", "missing field `devices` at line 1 column 2"},
      {devices, R"({"devices":[],"devices":[]})", "duplicate field `devices` at line 1 column 24"},
      {devices, R"({"devices":[{"id":"a","name":"b","kind":"c","publicKey":"d","online":null}]})",
       "invalid type: null, expected a boolean at line 1 column 73"},
      {devices, R"({"devices":[{"id":"a","name":"b","kind":"c","publicKey":"d","online":1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 70"},
      {devices, R"({"devices":[{"id":"a","name":"b","kind":"c","publicKey":"d","self":"true"}]})",
       "invalid type: string \"true\", expected a boolean at line 1 column 73"},
      {devices, R"({"devices":[{"id":"a","publicKey":"d"}]})",
       "missing field `name` at line 1 column 38"},
      {devices, R"({"devices":[{"id":"a","name":"b","kind":"c","PublicKey":"d"}]})",
       "missing field `publicKey` at line 1 column 60"},
      {devices, R"({"devices":["a"]})",
       "invalid type: string \"a\", expected struct DeviceView at line 1 column 15"},
      {devices, R"({"devices":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {devices, R"([])",
       "invalid length 0, expected struct DevicesResponse with 1 element at line 1 column 2"},
      {devices, R"({"devices":[["a","b","c"]]})",
       "invalid length 3, expected struct DeviceView with 6 elements at line 1 column 25"},
      {devices, R"({"devices":[["a","b","c","d",true,false,0]]})",
       "trailing characters at line 1 column 41"},
      {error_body, R"({})", "<ok>"},
      {error_body, R"([])", "<ok>"},
      {error_body, R"({"error":null})",
       "invalid type: null, expected a string at line 1 column 13"},
      {error_body, R"({"message":"a","other":[1,{"x":2}],"message":"b"})",
       "duplicate field `message` at line 1 column 45"},
      {grant,
       R"({"networkName":"n","credential":"c","expiresAt":"t","peers":[],"ipv4":"10.0.0.2/24",)"
       R"("extra":{"list":[1,{"deep":[[]]}]}})",
       "<ok>"},
      {grant, R"({"networkName":"n","credential":"c","expiresAt":"t","peers":[]})",
       "missing field `ipv4` at line 1 column 63"},
      {grant, R"({"networkName":"n","credential":"c","expiresAt":"t","peers":"p","ipv4":"x"})",
       "invalid type: string \"p\", expected a sequence at line 1 column 63"},
      {ice, R"({"iceServers":[{"urls":[]}]})", "<ok>"},
      {ice, R"({"iceServers":[{"urls":"stun:x"}]})",
       "invalid type: string \"stun:x\", expected a sequence at line 1 column 31"},
      {ice, R"(["x"])", "invalid type: string \"x\", expected a sequence at line 1 column 4"},
      {ice, R"(null)", "invalid type: null, expected struct Ice at line 1 column 4"},
      {ice, R"({"iceServers":[]}x)", "trailing characters at line 1 column 18"},
      {ice, R"()", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.read(c.body), c.outcome) << c.body;
}

TEST(ServerRecords, DefaultsAndPositionalForms) {
  auto list = read_devices_response(
      R"({"devices":[{"kind":"viewer","id":"v1","publicKey":"k","name":"Laptop"},)"
      R"(["a","b","c","d"],["e","f","g","h",true,true]]})");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->devices.size(), 3u);
  EXPECT_EQ(list->devices[0],
            (DeviceView{.id = "v1", .name = "Laptop", .kind = "viewer", .public_key = "k"}));
  EXPECT_EQ(list->devices[1], (DeviceView{.id = "a", .name = "b", .kind = "c", .public_key = "d"}));
  EXPECT_TRUE(list->devices[2].online);
  EXPECT_TRUE(list->devices[2].self);

  auto error_body = read_server_error_body(R"({"code":5,"error":"revoked"})");
  ASSERT_TRUE(error_body);
  EXPECT_EQ(error_body->error, "revoked");
  EXPECT_EQ(error_body->message, "");

  auto servers =
      read_ice(R"({"iceServers":[{"urls":[]},{"urls":["turn:a","turn:b"],"username":"u",)"
               R"("credential":"p"}]})");
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_EQ(servers->ice_servers.size(), 2u);
  EXPECT_TRUE(servers->ice_servers[0].urls.empty());
  EXPECT_EQ(servers->ice_servers[0].username, "");
  EXPECT_EQ(servers->ice_servers[1].urls, (std::vector<std::string>{"turn:a", "turn:b"}));
  EXPECT_EQ(servers->ice_servers[1].credential, "p");

  auto et = read_et_grant(R"(["net","secret","2030-01-01T00:00:00Z",["tcp://p:1"],"10.1.2.3"])");
  ASSERT_TRUE(et) << et.error().message();
  EXPECT_EQ(et->network_name, "net");
  EXPECT_EQ(et->credential.view(), "secret");
  EXPECT_EQ(et->peers, (std::vector<std::string>{"tcp://p:1"}));
  EXPECT_EQ(et->ipv4, "10.1.2.3");
}

}  // namespace
}  // namespace zentra::state
