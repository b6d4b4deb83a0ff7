#include "viewer/quic/rejection_log.hpp"

#include "runtime/log_excerpt.hpp"

namespace zentra::viewer {

std::optional<std::string> RejectionLog::rejected(std::string_view reason, TimePoint now) {
  if (started_ && now - *started_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  started_ = now;
  held_back_ = 0;
  return "quic: rejected connection: " + runtime::log_excerpt(reason);
}

std::optional<std::string> RejectionLog::summary(TimePoint now) {
  if (!started_ || now - *started_ < interval_) return std::nullopt;
  started_.reset();
  if (held_back_ == 0) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
  auto line = "quic: rejected " + std::to_string(held_back_) + " more connections in " +
              std::to_string(seconds) + " s";
  held_back_ = 0;
  return line;
}

}  // namespace zentra::viewer
