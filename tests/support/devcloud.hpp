// Starts the local development cloud (tests/tools/devcloud, node) for a C++
// test and scripts it over its control API: answers per method and path
// (status, headers, body, delay, a stall mid-body, no answer at all), the
// records of what it received, module commands. The cloud makes its own test
// CA in a fresh folder; `trust_ca()` points SSL_CERT_FILE at it, which is
// the only way the host's TLS code comes to trust it. The cloud ends with
// this object, or with the test process if that dies first.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/json_record.hpp"
#include "base/json_writer.hpp"
#include "support/temp_dir.hpp"

namespace zentra::testing {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One answer the cloud plays for a method and path.
struct ScriptedResponse {
  int status = 200;
  HeaderPairs headers;  // sent as given; Content-Length is added when absent
  std::string body;
  int delay_ms = 0;                              // wait before the head
  std::optional<std::size_t> stall_after_bytes;  // send so much body, then nothing
  bool hang = false;                             // never answer
};

// A request as the cloud received it.
struct RecordedRequest {
  std::uint64_t seq = 0;
  std::string listener;  // "https", "http", "https-wrong-name", "https-untrusted"
  std::string method;
  std::string path;  // with the query
  std::string http_version;
  std::vector<std::vector<std::string>> headers;  // [name, value], as sent
  std::string body_base64;

  std::string body() const {
    auto bytes = base::decode_base64(body_base64);
    return bytes ? std::string(base::as_chars(*bytes)) : std::string("<bad base64>");
  }
  // Every value of a header, names compared without regard to case.
  std::vector<std::string> header_values(std::string_view name) const {
    std::vector<std::string> out;
    auto lower = [](std::string s) {
      for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    for (const auto& pair : headers) {
      if (pair.size() == 2 && lower(pair[0]) == lower(std::string(name))) out.push_back(pair[1]);
    }
    return out;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (const auto& pair : headers)
      out.push_back(pair.at(0));
    return out;
  }
};

struct DevCloudOrigins {
  std::string https;            // https://127.0.0.1:{port}, certificate from the test CA
  std::string https_localhost;  // the same listener reached by name
  std::string http;
  std::string https_wrong_name;  // certificate from the test CA for another name
  std::string https_untrusted;   // self-signed certificate
  std::string control;
};

struct DevCloudStartLine {
  std::string ca_file;
  DevCloudOrigins origins;
};

}  // namespace zentra::testing

namespace zentra::base {

template <>
struct JsonRecordOf<testing::RecordedRequest> {
  static const JsonRecord& get() {
    using R = testing::RecordedRequest;
    static const JsonField fields[] = {
        json_field<&R::seq>("seq"),
        json_field<&R::listener>("listener"),
        json_field<&R::method>("method"),
        json_field<&R::path>("path"),
        json_field<&R::http_version>("httpVersion"),
        json_field<&R::headers>("headers"),
        json_field<&R::body_base64>("bodyBase64"),
    };
    static const JsonRecord record{"RecordedRequest", fields};
    return record;
  }
};

template <>
struct JsonRecordOf<testing::DevCloudOrigins> {
  static const JsonRecord& get() {
    using O = testing::DevCloudOrigins;
    static const JsonField fields[] = {
        json_field<&O::https>("https"),
        json_field<&O::https_localhost>("httpsLocalhost"),
        json_field<&O::http>("http"),
        json_field<&O::https_wrong_name>("httpsWrongName"),
        json_field<&O::https_untrusted>("httpsUntrusted"),
        json_field<&O::control>("control"),
    };
    static const JsonRecord record{"DevCloudOrigins", fields};
    return record;
  }
};

template <>
struct JsonRecordOf<testing::DevCloudStartLine> {
  static const JsonRecord& get() {
    using S = testing::DevCloudStartLine;
    static const JsonField fields[] = {
        json_field<&S::ca_file>("caFile"),
        json_field<&S::origins>("origins"),
    };
    static const JsonRecord record{"DevCloudStartLine", fields};
    return record;
  }
};

}  // namespace zentra::base

namespace zentra::testing {

class DevCloud {
 public:
  // Starts node on the cloud's server script with a new certificate folder.
  DevCloud() : dir_("zentra-devcloud-") {
    const std::string script = std::string(ZENTRA_SOURCE_DIR) + "/tests/tools/devcloud/server.mjs";
    const std::string command = "exec node " + quoted(script) + " --dir " +
                                quoted((dir_ / "cloud").string()) + " --exit-with-parent";
    pipe_ = ::popen(command.c_str(), "r");
    if (!pipe_) throw std::runtime_error("devcloud: cannot start node");
    std::string line;
    for (int c; (c = std::fgetc(pipe_)) != EOF && c != '\n';)
      line.push_back(static_cast<char>(c));
    auto start = base::parse_json<DevCloudStartLine>(line);
    if (!start) {
      stop();
      throw std::runtime_error("devcloud: no start line (is node installed?): " + line);
    }
    start_ = std::move(*start);
    const auto colon = start_.origins.control.rfind(':');
    control_port_ =
        static_cast<unsigned short>(std::stoi(start_.origins.control.substr(colon + 1)));
  }
  ~DevCloud() { stop(); }
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  const DevCloudOrigins& origins() const { return start_.origins; }
  const std::string& ca_file() const { return start_.ca_file; }
  // Makes the test CA the only trusted root of TLS contexts made from now on.
  void trust_ca() const { ::setenv("SSL_CERT_FILE", start_.ca_file.c_str(), 1); }

  // Plays `response` for `method` `path` (no query) `times` times, or for
  // good when `times` is absent; scripts for one path queue in order and win
  // over the modules' routes.
  void script(std::string_view method, std::string_view path, const ScriptedResponse& response,
              std::optional<int> times = std::nullopt) {
    base::JsonWriter w;
    w.begin_object();
    w.key("method");
    w.string(method);
    w.key("path");
    w.string(path);
    if (times) {
      w.key("times");
      w.signed_integer(*times);
    }
    w.key("response");
    w.begin_object();
    w.key("status");
    w.signed_integer(response.status);
    w.key("headers");
    w.begin_array();
    for (const auto& [name, value] : response.headers) {
      w.begin_array();
      w.string(name);
      w.string(value);
      w.end_array();
    }
    w.end_array();
    w.key("bodyBase64");
    w.string(base::encode_base64(base::as_bytes(response.body)));
    w.key("delayMs");
    w.signed_integer(response.delay_ms);
    if (response.stall_after_bytes) {
      w.key("stallAfterBytes");
      w.unsigned_integer(*response.stall_after_bytes);
    }
    if (response.hang) {
      w.key("hang");
      w.boolean(true);
    }
    w.end_object();
    w.end_object();
    control("POST", "/control/script", w.text());
  }

  // What the cloud received, oldest first; only `path` (without query) when given.
  std::vector<RecordedRequest> records(std::string_view path = {}) {
    std::string target = "/control/records";
    if (!path.empty()) target += "?path=" + std::string(path);
    auto parsed = base::parse_json<std::vector<RecordedRequest>>(control("GET", target, {}));
    if (!parsed) throw std::runtime_error("devcloud: bad records: " + parsed.error().message());
    return std::move(*parsed);
  }

  // Forgets every script and record, and the modules' state.
  void reset() { control("POST", "/control/reset", {}); }

  // A module's command "module/command" with a JSON argument; its JSON answer.
  std::string command(std::string_view name, std::string_view json_body) {
    return control("POST", "/control/module/" + std::string(name), json_body);
  }

  // One control request; a status other than 200 throws.
  std::string control(std::string_view method, const std::string& target,
                      std::string_view json_body) {
    namespace beast = boost::beast;
    namespace bhttp = boost::beast::http;
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), control_port_));
    bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(method), target, 11);
    request.set(bhttp::field::host, "127.0.0.1");
    request.body() = std::string(json_body);
    request.prepare_payload();
    bhttp::write(stream, request);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    bhttp::read(stream, buffer, response);
    if (response.result_int() != 200) {
      throw std::runtime_error("devcloud: control " + target + " failed: " + response.body());
    }
    return response.body();
  }

 private:
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  void stop() {
    if (!pipe_) return;
    if (control_port_ != 0) {
      try {
        control("POST", "/control/shutdown", {});
      } catch (const std::exception&) {
        // Already gone: pclose below still reaps it.
      }
    }
    ::pclose(pipe_);
    pipe_ = nullptr;
  }

  TempDir dir_;
  std::FILE* pipe_ = nullptr;
  DevCloudStartLine start_;
  unsigned short control_port_ = 0;
};

// A test suite sharing one development cloud: started once for the suite,
// its CA trusted through SSL_CERT_FILE, and reset before every test.
class DevCloudSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new DevCloud();
    cloud_->trust_ca();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override { cloud_->reset(); }

  static inline DevCloud* cloud_ = nullptr;
};

}  // namespace zentra::testing
