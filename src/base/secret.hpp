// Containers for secret material (keys, seeds, passwords, decrypted text).
// They wipe their whole capacity when destroyed, when moved from and before
// they give up an allocation, and they cannot be copied by accident: a copy
// is made only through `clone()`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"

namespace zentra::base {

// Overwrites memory with zeros in a way the optimiser cannot drop.
void secure_wipe(void* data, std::size_t size);
// Equality of two secrets in a time that depends on their lengths only.
bool equal_in_constant_time(ByteView a, ByteView b);

// A growable secret byte buffer.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(ByteView bytes);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  SecretBytes clone() const { return SecretBytes(view()); }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  ByteView view() const { return {data_, size_}; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::string_view chars() const { return as_chars(view()); }

  void reserve(std::size_t capacity);
  void resize(std::size_t size);
  void append(ByteView bytes);
  void push_back(std::uint8_t b) { append(ByteView(&b, 1)); }
  void clear();

  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A secret text (UTF-8), such as a PIN or a token: the same storage rules.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : bytes_(as_bytes(text)) {}
  SecretString clone() const { return SecretString(view()); }

  std::string_view view() const { return bytes_.chars(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void append(std::string_view text) { bytes_.append(as_bytes(text)); }
  void clear() { bytes_.clear(); }
  friend bool operator==(const SecretString& a, const SecretString& b) = default;

 private:
  SecretBytes bytes_;
};

// A fixed-size secret (a 32-byte seed or key).
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretArray() { wipe(); }

  SecretArray clone() const { return SecretArray(std::span<const std::uint8_t, N>(bytes_)); }
  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<const std::uint8_t, N> view() const { return bytes_; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  void wipe() { secure_wipe(bytes_.data(), N); }
  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return equal_in_constant_time(a.bytes_, b.bytes_);
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace zentra::base
