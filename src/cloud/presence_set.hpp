// The ids of the account's devices that the signalling service reports
// online on one connection. Only its size leaves the signalling client (as
// the online peer count); it is bounded so that a misbehaving service cannot
// grow the host by announcing ever new ids: an id longer than
// kPresenceMaxIdBytes is not taken, and once kPresenceMaxDevices ids are held
// further new ids are not counted until some go offline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zentra::cloud {

// Far above the devices one account has; a device id is a short token.
inline constexpr std::size_t kPresenceMaxDevices = 4096;
inline constexpr std::size_t kPresenceMaxIdBytes = 256;

class PresenceSet {
 public:
  enum class Added { Yes, AlreadyOnline, IdTooLong, Full };

  Added add(std::string_view device);
  void remove(std::string_view device);
  // Replaces the set by `devices` (duplicates once), under the same limits;
  // false when some id was left out.
  bool replace(const std::vector<std::string>& devices);
  std::size_t size() const { return devices_.size(); }

 private:
  std::unordered_set<std::string> devices_;
};

}  // namespace zentra::cloud
