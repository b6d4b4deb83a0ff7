// Runs the signalling client against the development cloud's signalling
// module over real WebSockets: the client on its own io_context thread, the
// test thread scripting the cloud and watching the client's status and log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/json_record.hpp"
#include "base/json_writer.hpp"
#include "base/random.hpp"
#include "cloud/server_api.hpp"
#include "cloud/signal_client.hpp"
#include "runtime/logger.hpp"
#include "runtime/watch.hpp"
#include "support/devcloud.hpp"

namespace zentra::testing {

// One event of the cloud's signalling module.
struct SignalServerEvent {
  std::uint64_t conn = 0;
  std::string kind;  // open, text, binary, pong, close
  std::string path;
  std::string text;
  std::string data_base64;
  std::uint64_t code = 0;
  std::string reason;

  std::string data() const {
    auto bytes = base::decode_base64(data_base64);
    return bytes ? std::string(base::as_chars(*bytes)) : std::string("<bad base64>");
  }
};

struct SignalServerEvents {
  bool reached = true;
  std::vector<SignalServerEvent> events;
  std::uint64_t connections = 0;
  std::vector<std::uint64_t> open;

  std::vector<SignalServerEvent> of(std::string_view kind) const {
    std::vector<SignalServerEvent> out;
    for (const auto& e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : of("text"))
      out.push_back(e.text);
    return out;
  }
};

}  // namespace zentra::testing

namespace zentra::base {

template <>
struct JsonRecordOf<testing::SignalServerEvent> {
  static const JsonRecord& get() {
    using E = testing::SignalServerEvent;
    using enum JsonPresence;
    static const JsonField fields[] = {
        json_field<&E::conn>("conn"),
        json_field<&E::kind>("kind"),
        json_field<&E::path>("path", Defaulted),
        json_field<&E::text>("text", Defaulted),
        json_field<&E::data_base64>("dataBase64", Defaulted),
        json_field<&E::code>("code", Defaulted),
        json_field<&E::reason>("reason", Defaulted),
    };
    static const JsonRecord record{"SignalServerEvent", fields};
    return record;
  }
};

template <>
struct JsonRecordOf<testing::SignalServerEvents> {
  static const JsonRecord& get() {
    using S = testing::SignalServerEvents;
    using enum JsonPresence;
    static const JsonField fields[] = {
        json_field<&S::reached>("reached", Defaulted),
        json_field<&S::events>("events"),
        json_field<&S::connections>("connections"),
        json_field<&S::open>("open"),
    };
    static const JsonRecord record{"SignalServerEvents", fields};
    return record;
  }
};

}  // namespace zentra::base

namespace zentra::testing {

// Generous: the machine may be a busy 2-core CI runner.
inline constexpr std::chrono::seconds kEventually{15};

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = kEventually) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One frame for the cloud to send: {"text": ...}, {"pingBase64": ...}, ...
struct Frame {
  std::string key;
  std::string value;
  static Frame text(std::string t) { return {"text", std::move(t)}; }
  static Frame binary(std::string_view bytes) {
    return {"binaryBase64", base::encode_base64(base::as_bytes(bytes))};
  }
  static Frame ping(std::string_view payload) {
    return {"pingBase64", base::encode_base64(base::as_bytes(payload))};
  }
  static Frame raw(std::string_view bytes) {
    return {"rawBase64", base::encode_base64(base::as_bytes(bytes))};
  }
  static Frame close() { return {"close", ""}; }
  static Frame drop() { return {"drop", ""}; }
};

class SignalClientFixture : public zentra::testing::DevCloudSuite {
 protected:
  void TearDown() override {
    stop_client();
    remove_log();
  }

  static DevCloud& cloud() { return *cloud_; }

  // Starts the client against `origin` with `handler` for invitations.
  // A test may run the client several times, one run after the other; each
  // run has a fresh log.
  void start_client(const std::string& origin, cloud::InviteHandler handler) {
    remove_log();
    log_path_ = std::filesystem::temp_directory_path() /
                ("zentra-signal-log-" + std::to_string(base::random_u64()));
    io_.restart();
    ended_ = false;
    auto api = cloud::server_api_new(origin, "device-token");
    ASSERT_TRUE(api) << api.error().message();
    auto [status_tx, status_rx] =
        runtime::make_watch<cloud::SignalStatus>(cloud::signal_state::Disconnected{});
    status_rx_.emplace(std::move(status_rx));
    auto [stop_tx, stop_rx] = runtime::make_watch<bool>(false);
    stop_tx_.emplace(std::move(stop_tx));
    work_.emplace(io_.get_executor());
    asio::co_spawn(io_,
                   cloud::signal_client_run(std::move(*api), std::move(handler),
                                            std::move(status_tx), std::move(stop_rx),
                                            runtime::open_logger(log_path_.string(), false)),
                   [this](std::exception_ptr failure) {
                     failed_ = failure != nullptr;
                     ended_ = true;
                   });
    thread_ = std::thread([this] { io_.run(); });
  }

  // Signals stop and waits for the task to end.
  void stop_client() {
    if (!thread_.joinable()) return;
    if (stop_tx_) stop_tx_->send(true);
    EXPECT_TRUE(eventually([&] { return ended_.load(); })) << "the client did not stop";
    work_.reset();
    thread_.join();
  }

  bool ended() const { return ended_; }
  cloud::SignalStatus status() const { return status_rx_->borrow(); }
  bool status_becomes(const cloud::SignalStatus& expected,
                      std::chrono::milliseconds limit = kEventually) {
    return eventually([&] { return status() == expected; }, limit);
  }

  // The log's messages, without their time stamps.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return lines;
  }
  bool log_has(std::string_view line) {
    return eventually([&] {
      for (const auto& l : log_lines())
        if (l == line) return true;
      return false;
    });
  }
  std::size_t log_count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : log_lines())
      if (l.starts_with(prefix)) ++n;
    return n;
  }

  // Every ticket the cloud handed out, as the client sent them in the
  // WebSocket address.
  static std::vector<std::string> tickets_sent() {
    std::vector<std::string> tickets;
    constexpr std::string_view kQuery = "?ticket=";
    for (const auto& record : cloud().records("/v1/signal")) {
      const auto at = record.path.find(kQuery);
      if (at != std::string::npos) tickets.push_back(record.path.substr(at + kQuery.size()));
    }
    return tickets;
  }
  // The ticket is a credential: no log line and no status text may hold it.
  void expect_no_ticket_shown() {
    const auto tickets = tickets_sent();
    EXPECT_FALSE(tickets.empty());
    for (const auto& ticket : tickets) {
      for (const auto& line : log_lines())
        EXPECT_EQ(line.find(ticket), std::string::npos) << line;
      const cloud::SignalStatus current = status();
      if (auto* error = std::get_if<cloud::signal_state::Error>(&current); error != nullptr) {
        EXPECT_EQ(error->message.find(ticket), std::string::npos) << error->message;
      }
    }
  }

  static void configure(std::string_view json) { cloud().command("signal/configure", json); }

  static void send(const std::vector<Frame>& frames, std::optional<int> conn = std::nullopt) {
    base::JsonWriter w;
    w.begin_object();
    if (conn) {
      w.key("conn");
      w.signed_integer(*conn);
    }
    w.key("frames");
    w.begin_array();
    for (const Frame& f : frames) {
      w.begin_object();
      w.key(f.key);
      if (f.key == "close") {
        w.begin_object();
        w.end_object();
      } else if (f.key == "drop") {
        w.boolean(true);
      } else {
        w.string(f.value);
      }
      w.end_object();
    }
    w.end_array();
    w.end_object();
    cloud().command("signal/send", w.text());
  }

  // The module's events once `count` events of `kind` were seen (checked).
  static SignalServerEvents wait_for(std::string_view kind, int count = 1) {
    base::JsonWriter w;
    w.begin_object();
    w.key("kind");
    w.string(kind);
    w.key("count");
    w.signed_integer(count);
    w.key("timeoutMs");
    w.signed_integer(std::chrono::milliseconds(kEventually).count());
    w.end_object();
    auto events = base::parse_json<SignalServerEvents>(cloud().command("signal/wait", w.text()));
    if (!events) throw std::runtime_error("signal/wait: " + events.error().message());
    EXPECT_TRUE(events->reached) << "no " << count << " " << kind << " event(s)";
    return std::move(*events);
  }
  static SignalServerEvents events() {
    auto events = base::parse_json<SignalServerEvents>(cloud().command("signal/events", "{}"));
    if (!events) throw std::runtime_error("signal/events: " + events.error().message());
    return std::move(*events);
  }

 private:
  void remove_log() {
    if (log_path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(log_path_, ignored);
  }

  std::filesystem::path log_path_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::optional<runtime::WatchReceiver<cloud::SignalStatus>> status_rx_;
  std::optional<runtime::WatchSender<bool>> stop_tx_;
  std::atomic<bool> ended_ = false;
  std::atomic<bool> failed_ = false;
};

}  // namespace zentra::testing
