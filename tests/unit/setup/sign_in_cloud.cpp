#include "sign_in_cloud.hpp"

#include "support/devcloud.hpp"

namespace zentra::setup::testing {

std::vector<std::string> CloudRecord::header_values(std::string_view name) const {
  std::vector<std::string> out;
  const auto lower = [](std::string_view s) {
    std::string l(s);
    for (char& c : l)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  };
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) out.push_back(v);
  }
  return out;
}

SignInCloud::SignInCloud() : cloud_(std::make_unique<zentra::testing::DevCloud>()) {}
SignInCloud::~SignInCloud() = default;

std::string SignInCloud::https_origin() const {
  return cloud_->origins().https;
}

void SignInCloud::trust_ca() const {
  cloud_->trust_ca();
}

void SignInCloud::reset() {
  cloud_->reset();
}

void SignInCloud::script_once(std::string_view method, std::string_view path,
                              const ScriptedAnswer& answer) {
  cloud_->script(method, path,
                 {.status = answer.status, .headers = answer.headers, .body = answer.body}, 1);
}

std::vector<CloudRecord> SignInCloud::records(std::string_view path) {
  std::vector<CloudRecord> out;
  for (const auto& record : cloud_->records(path)) {
    CloudRecord copy;
    copy.body = record.body();
    for (const auto& pair : record.headers) {
      if (pair.size() == 2) copy.headers.emplace_back(pair[0], pair[1]);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

std::string SignInCloud::command(std::string_view name, std::string_view json) {
  return cloud_->command(name, json);
}

}  // namespace zentra::setup::testing
