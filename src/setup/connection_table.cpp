#include "setup/connection_table.hpp"

#include <algorithm>

namespace zentra::setup {

ConnectionPlace::~ConnectionPlace() {
  if (table_) table_->leave(id_);
}

bool ConnectionPlace::keep() {
  return table_->keep(id_);
}

std::shared_ptr<ConnectionTable> ConnectionTable::create(std::size_t capacity) {
  return std::shared_ptr<ConnectionTable>(new ConnectionTable(capacity));
}

ConnectionTable::Admission ConnectionTable::admit(std::function<void()> evict) {
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_) {
      const auto oldest_waiting =
          std::ranges::find_if(entries_, [](const Entry& entry) { return !entry.kept; });
      if (oldest_waiting == entries_.end()) return {};
      evicted = std::move(oldest_waiting->evict);
      entries_.erase(oldest_waiting);
    }
    id = next_id_++;
    entries_.push_back({.id = id, .kept = false, .evict = std::move(evict)});
  }
  const bool took_a_place = static_cast<bool>(evicted);
  if (evicted) evicted();
  return {.place = ConnectionPlace(shared_from_this(), id), .took_a_place = took_a_place};
}

std::size_t ConnectionTable::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

bool ConnectionTable::keep(std::uint64_t id) {
  std::function<void()> unused;  // nothing can evict it any more
  const std::lock_guard lock(mutex_);
  const auto entry = std::ranges::find(entries_, id, &Entry::id);
  if (entry == entries_.end()) return false;
  entry->kept = true;
  unused = std::move(entry->evict);
  return true;
}

void ConnectionTable::leave(std::uint64_t id) {
  std::function<void()> dropped;
  const std::lock_guard lock(mutex_);
  const auto entry = std::ranges::find(entries_, id, &Entry::id);
  if (entry == entries_.end()) return;
  dropped = std::move(entry->evict);
  entries_.erase(entry);
}

}  // namespace zentra::setup
