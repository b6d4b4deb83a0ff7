// The EasyTier runner: for one network cycle it keeps the host in the
// account's virtual network. It fetches a credential grant, starts the
// EasyTier child on it, renews the grant before it runs out, re-enrols when
// a peer rejects the credential, restarts the child with a growing delay
// when it ends, and publishes what it is doing as EtStatus. The network
// service starts one per cycle and stops it through the cycle's stop watch.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "cloud/et_config.hpp"
#include "cloud/et_status.hpp"
#include "cloud/server_api.hpp"
#include "cloud/server_api_error.hpp"
#include "runtime/asio.hpp"
#include "runtime/logger.hpp"
#include "runtime/signals.hpp"
#include "runtime/watch.hpp"
#include "state/server_records.hpp"

namespace zentra::cloud {

// One credential request (POST /v1/et/credential with `occupied`); the
// runner tells apart Unauthorized, Unavailable and every other error.
using EtCredentialFetch =
    std::function<asio::awaitable<std::expected<state::EtGrant, ServerApiError>>(
        const std::vector<std::string>& occupied)>;

using EtStatusSender = runtime::WatchSender<EtStatus>;

// The runner task; it ends on a change or closure of `stop_rx`, or after a
// 401, always with the configuration file removed and, unless revoked,
// `stopped` published. Grants come from `api.fetch_et_credential`;
// `stop_rx` is a receiver of the cycle's network stop watch.
asio::awaitable<void> easytier_run(ServerApi api, EtPaths paths, std::string hostname,
                                   std::vector<std::string> occupied,
                                   std::chrono::nanoseconds base_backoff, EtStatusSender status_tx,
                                   runtime::WatchReceiver<bool> stop_rx, runtime::Logger logger);

// The same with the grants taken from `fetch` (tests script the server).
asio::awaitable<void> easytier_run(EtCredentialFetch fetch, EtPaths paths, std::string hostname,
                                   std::vector<std::string> occupied,
                                   std::chrono::nanoseconds base_backoff, EtStatusSender status_tx,
                                   runtime::WatchReceiver<bool> stop_rx, runtime::Logger logger);

}  // namespace zentra::cloud
