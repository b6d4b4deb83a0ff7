// A counting semaphore whose permits are owned values: a permit gives its slot
// back when it is released or destroyed, wherever that happens, so no path can
// leak a slot.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace zentra::runtime {

class Semaphore;

class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  void release();
  bool held() const { return owner_ != nullptr; }

 private:
  std::shared_ptr<Semaphore> owner_;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(std::size_t permits);

  // A permit when one is free, without waiting.
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  friend class Permit;
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  void give_back();

  mutable std::mutex mutex_;
  std::size_t available_;
};

}  // namespace zentra::runtime
