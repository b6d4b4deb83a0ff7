// The development cloud (tests/support/devcloud.hpp) behind a narrow face for
// the sign-in tests. It lives in its own file because the cloud helper reads
// its records with the record layer (base/json_record.hpp), whose JsonValue
// template clashes with the status value class base::JsonValue that the
// setup headers bring in; no test file can include both.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentra::testing {
class DevCloud;
}

namespace zentra::setup::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ScriptedAnswer {
  int status = 200;
  HeaderList headers;
  std::string body;
};

struct CloudRecord {
  HeaderList headers;
  std::string body;
  std::vector<std::string> header_values(std::string_view name) const;
};

class SignInCloud {
 public:
  SignInCloud();
  ~SignInCloud();

  std::string https_origin() const;
  void trust_ca() const;
  void reset();
  // Plays `answer` once for `method` `path`; scripts queue in order.
  void script_once(std::string_view method, std::string_view path, const ScriptedAnswer& answer);
  std::vector<CloudRecord> records(std::string_view path);
  std::string command(std::string_view name, std::string_view json);

 private:
  std::unique_ptr<zentra::testing::DevCloud> cloud_;
};

}  // namespace zentra::setup::testing
