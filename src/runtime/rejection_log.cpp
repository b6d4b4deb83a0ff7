#include "runtime/rejection_log.hpp"

#include "runtime/log_excerpt.hpp"

namespace zentra::runtime {

std::optional<std::string> RejectionLog::rejected(std::string_view reason, TimePoint now) {
  if (started_ && now - *started_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  started_ = now;
  held_back_ = 0;
  return component_ + ": rejected connection: " + log_excerpt(reason);
}

std::optional<std::string> RejectionLog::summary(TimePoint now) {
  if (!started_ || now - *started_ < interval_) return std::nullopt;
  started_.reset();
  if (held_back_ == 0) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
  auto line = component_ + ": rejected " + std::to_string(held_back_) + " more connections in " +
              std::to_string(seconds) + " s";
  held_back_ = 0;
  return line;
}

std::optional<RejectionLog::TimePoint> RejectionLog::summary_due() const {
  if (!started_ || held_back_ == 0) return std::nullopt;
  return *started_ + interval_;
}

}  // namespace zentra::runtime
