// The setup server's open connections, at most a fixed number of them. When
// every place is taken, a newcomer takes the place of the oldest connection
// whose request has not arrived yet: a local process that holds every place
// with connections that never finish a request (each answered only at the
// read time-out, then opened again) would otherwise lock the page out for as
// long as it likes. A browser sends its request as soon as it connects, so
// it is kept long before the newcomers after it reach it (the accept loop
// paces the places it takes, as each one taken comes back as a newcomer at
// once from such a process). Connections whose
// request has arrived are being answered and keep their places; when those
// hold every place, a newcomer is refused. Used by `setup_accept_loop`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zentra::setup {

class ConnectionTable;

// A connection's place in the table, given back when dropped.
class ConnectionPlace {
 public:
  ConnectionPlace(std::shared_ptr<ConnectionTable> table, std::uint64_t id)
      : table_(std::move(table)), id_(id) {}
  ConnectionPlace(ConnectionPlace&& other) noexcept
      : table_(std::move(other.table_)), id_(other.id_) {}
  ConnectionPlace& operator=(ConnectionPlace&&) = delete;
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ~ConnectionPlace();

  // The request has arrived: from now on no newcomer can take the place.
  // False when one took it already; the connection then closes unanswered.
  bool keep();

 private:
  std::shared_ptr<ConnectionTable> table_;
  std::uint64_t id_;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  static std::shared_ptr<ConnectionTable> create(std::size_t capacity);

  struct Admission {
    std::optional<ConnectionPlace> place;  // absent: every place is kept
    bool took_a_place = false;             // a waiting connection was evicted for it
  };

  // A place for a newly accepted connection. `evict` is called once, without
  // the table's lock held, when a later newcomer takes the place before it
  // is kept; it must end the connection's wait for its request.
  Admission admit(std::function<void()> evict);

  // Connections holding a place.
  std::size_t size() const;

 private:
  friend class ConnectionPlace;
  explicit ConnectionTable(std::size_t capacity) : capacity_(capacity) {}
  bool keep(std::uint64_t id);
  void leave(std::uint64_t id);

  struct Entry {
    std::uint64_t id;
    bool kept;
    std::function<void()> evict;
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
  std::uint64_t next_id_ = 0;
};

}  // namespace zentra::setup
