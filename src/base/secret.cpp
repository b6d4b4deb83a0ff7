#include "base/secret.hpp"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstring>
#include <new>

namespace zentra::base {

// The C library's wipe is its ordinary (vectorised) memset behind a barrier
// the compiler cannot remove; stream buffers are wiped at full speed.
void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

SecretBytes::SecretBytes(std::size_t size) {
  resize(size);
}

SecretBytes::SecretBytes(ByteView bytes) {
  append(bytes);
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  release();
}

void SecretBytes::release() {
  secure_wipe(data_, capacity_);
  ::operator delete(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto* fresh = static_cast<std::uint8_t*>(::operator new(capacity));
  std::memset(fresh, 0, capacity);
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  const std::size_t size = size_;
  release();
  data_ = fresh;
  size_ = size;
  capacity_ = capacity;
}

void SecretBytes::resize(std::size_t size) {
  if (size > capacity_) reserve(std::max(size, capacity_ * 2));
  if (size < size_) secure_wipe(data_ + size, size_ - size);
  // Growth exposes bytes that were zeroed when the storage was allocated or wiped.
  size_ = size;
}

void SecretBytes::append(ByteView bytes) {
  if (bytes.empty()) return;
  const std::size_t old = size_;
  resize(size_ + bytes.size());
  std::memcpy(data_ + old, bytes.data(), bytes.size());
}

void SecretBytes::clear() {
  resize(0);
}

bool equal_in_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, so the time says nothing about where they differ.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  return equal_in_constant_time(a.view(), b.view());
}

}  // namespace zentra::base
