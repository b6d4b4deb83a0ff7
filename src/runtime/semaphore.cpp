#include "runtime/semaphore.hpp"

namespace zentra::runtime {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void Permit::release() {
  if (auto owner = std::move(owner_)) owner->give_back();
}

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
  return std::shared_ptr<Semaphore>(new Semaphore(permits));
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0) return std::nullopt;
  --available_;
  return Permit(shared_from_this());
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::give_back() {
  std::lock_guard lock(mutex_);
  ++available_;
}

}  // namespace zentra::runtime
