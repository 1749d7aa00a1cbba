// Key bytes that leave no copy behind: wiped when they die, and wiped at the source when moved.
#pragma once

#include <array>
#include <cstddef>

// sodium_memzero, which the compiler may not drop as a dead store.
void WipeBytes(void* data, std::size_t size) noexcept;

template <std::size_t N>
class TWipedBytes {
 public:
  using TArray = std::array<unsigned char, N>;

  TWipedBytes() = default;
  explicit TWipedBytes(const TArray& bytes) : bytes_(bytes) {}
  ~TWipedBytes() { Wipe(); }
  TWipedBytes(const TWipedBytes&) = delete;
  TWipedBytes& operator=(const TWipedBytes&) = delete;
  TWipedBytes(TWipedBytes&& other) noexcept : bytes_(other.bytes_) { other.Wipe(); }
  TWipedBytes& operator=(TWipedBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.Wipe();
    }
    return *this;
  }

  const TArray& Bytes() const { return bytes_; }
  TArray& Bytes() { return bytes_; }

 private:
  void Wipe() noexcept { WipeBytes(bytes_.data(), bytes_.size()); }

  TArray bytes_{};
};
