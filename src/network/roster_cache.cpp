#include "network/roster_cache.hpp"

#include <optional>
#include <string>
#include <type_traits>

#include "base/clock.hpp"
#include "state/signed_roster.hpp"

namespace zentra::network {

static_assert(std::is_trivially_destructible_v<RosterStep>);

namespace {

// The roster's devices as directory records when it verifies for this
// registration now; nothing otherwise (the reason is not reported).
std::optional<std::vector<state::DeviceView>> verified_views(
    const RosterStep& step, const state::SignedRoster& signed_roster) {
  const std::uint64_t now = step.clock ? step.clock() : base::unix_seconds_now();
  auto roster =
      state::verify_signed_roster(step.registration.roster_key, step.registration.user_sub,
                                  signed_roster, static_cast<std::int64_t>(now));
  if (!roster) return std::nullopt;
  return state::roster_to_device_views(*roster, step.registration.device_id);
}

void load_views(const RosterStep& step, const std::vector<state::DeviceView>& views,
                std::string_view log_prefix) {
  viewer::update_viewer_directory(step.directory, views, *step.store);
  runtime::log_line(step.logger,
                    std::string(log_prefix) + std::to_string(views.size()) + " devices)");
}

}  // namespace

asio::awaitable<RosterOutcome> run_roster_step(RosterStep step) {
  const std::filesystem::path cache = step.data_dir / state::kRosterFile;

  auto fetched = co_await step.api.fetch_roster();
  if (fetched) {
    if (auto views = verified_views(step, *fetched)) {
      // Not being able to keep the copy only costs the offline fallback.
      (void)state::save_roster_file(cache, *fetched);
      if (step.device_list_loaded) co_return RosterOutcome::Cached;
      load_views(step, *views, "network: loaded signed roster (");
      co_return RosterOutcome::FreshLoaded;
    }
  }
  // The device list is fresher than any stored roster.
  if (step.device_list_loaded) co_return RosterOutcome::Unchanged;

  auto stored = state::load_roster_file(cache);
  if (!stored) co_return RosterOutcome::Unchanged;
  auto views = verified_views(step, *stored);
  if (!views) co_return RosterOutcome::Unchanged;
  load_views(step, *views, "network: loaded offline signed roster (");
  co_return RosterOutcome::CacheLoaded;
}

}  // namespace zentra::network
