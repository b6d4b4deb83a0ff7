// How the EasyTier runner reads a credential grant: when it runs out, how
// long a child may run on it, and the address it gives the host. The invite
// handler uses the same dotted-quad rule for the address it announces.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "runtime/asio.hpp"
#include "state/server_records.hpp"

namespace zentra::cloud {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// An RFC 3339 date-time with its offset ("T"/"Z" in either case, fraction
// optional) as a point in time; nothing for any other text or a time before
// 1970. A time beyond the last one a WallTime holds (April 2262) is that
// last one.
std::optional<WallTime> parse_rfc3339(std::string_view text);

std::optional<WallTime> parse_grant_expiry(const state::EtGrant& grant);

// Exactly four decimal numbers 0-255 joined by ".", no leading zeros, nothing
// else.
std::optional<asio::ip::address_v4> parse_dotted_ipv4(std::string_view text);

// The address part of the grant's `ipv4` (the text before any "/").
std::optional<asio::ip::address_v4> grant_ipv4_addr(const state::EtGrant& grant);

// Three quarters of the time left on the grant, at least 30 s; 30 s for a
// grant already expired, 12 hours when its expiry cannot be read.
std::chrono::nanoseconds et_renew_delay(const state::EtGrant& grant, WallTime now);

}  // namespace zentra::cloud
