#include "cloud/et_grant.hpp"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace zentra::cloud {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kUnreadableExpiryDelay = 12h;
constexpr std::chrono::nanoseconds kMinimumRenewDelay = 30s;
constexpr double kRenewFraction = 0.75;
constexpr int kFractionDigits = 9;  // nanoseconds
constexpr double kNanosPerSecond = 1e9;
constexpr int kMaxHour = 23;
constexpr int kMaxMinute = 59;
constexpr int kMaxSecond = 60;  // a leap second is allowed by the format
constexpr int kMaxOctet = 255;
constexpr std::size_t kOctets = 4;

// Reads exactly `width` digits at `pos`.
std::optional<int> fixed_digits(std::string_view text, std::size_t& pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char a, char b = 0) {
  if (pos >= text.size() || (text[pos] != a && (b == 0 || text[pos] != b))) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<WallTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto year = fixed_digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = fixed_digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  const auto day = fixed_digits(text, pos, 2);
  if (!day || !expect(text, pos, 'T', 't')) return std::nullopt;
  const auto hour = fixed_digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = fixed_digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  const auto second = fixed_digits(text, pos, 2);
  if (!second) return std::nullopt;

  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits beyond nanoseconds are read and dropped.
      if (digits < kFractionDigits) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int d = digits; d < kFractionDigits; ++d)
      nanos *= 10;
  }

  std::chrono::minutes offset{0};
  if (expect(text, pos, 'Z', 'z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos++] == '-';
    const auto off_hour = fixed_digits(text, pos, 2);
    if (!off_hour || !expect(text, pos, ':')) return std::nullopt;
    const auto off_minute = fixed_digits(text, pos, 2);
    if (!off_minute || *off_hour > kMaxHour || *off_minute > kMaxMinute) return std::nullopt;
    offset = std::chrono::hours(*off_hour) + std::chrono::minutes(*off_minute);
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                         std::chrono::day(*day)};
  if (!date.ok() || *hour > kMaxHour || *minute > kMaxMinute || *second > kMaxSecond)
    return std::nullopt;
  // Whole seconds first: a count of nanoseconds runs out in April 2262, and a
  // later expiry (year 9999 at most) must not overflow it.
  const std::chrono::sys_seconds local = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                                         std::chrono::minutes(*minute) +
                                         std::chrono::seconds(*second);
  const std::chrono::sys_seconds utc = local - offset;
  if (utc < std::chrono::sys_seconds{}) return std::nullopt;
  constexpr auto kLastSecond = std::chrono::floor<std::chrono::seconds>(WallTime::max());
  if (utc >= kLastSecond) return WallTime::max();
  return WallTime(utc) + std::chrono::nanoseconds(nanos);
}

std::optional<WallTime> parse_grant_expiry(const state::EtGrant& grant) {
  return parse_rfc3339(grant.expires_at);
}

std::optional<asio::ip::address_v4> parse_dotted_ipv4(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t pos = 0;
  for (std::size_t octet = 0; octet < kOctets; ++octet) {
    if (octet > 0 && !expect(text, pos, '.')) return std::nullopt;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
      ++pos;
    const std::size_t width = pos - start;
    if (width == 0 || width > 3 || (width > 1 && text[start] == '0')) return std::nullopt;
    int value = 0;
    std::from_chars(text.data() + start, text.data() + pos, value);
    if (value > kMaxOctet) return std::nullopt;
    bytes[octet] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address_v4> grant_ipv4_addr(const state::EtGrant& grant) {
  const std::string_view text = grant.ipv4;
  return parse_dotted_ipv4(text.substr(0, text.find('/')));
}

std::chrono::nanoseconds et_renew_delay(const state::EtGrant& grant, WallTime now) {
  const auto expiry = parse_grant_expiry(grant);
  if (!expiry) return kUnreadableExpiryDelay;
  if (*expiry < now) return kMinimumRenewDelay;
  const std::chrono::nanoseconds remaining = *expiry - now;
  const double seconds = std::chrono::duration<double>(remaining).count();
  const auto scaled = std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::llround(seconds * kRenewFraction * kNanosPerSecond)));
  return std::max(scaled, kMinimumRenewDelay);
}

}  // namespace zentra::cloud
