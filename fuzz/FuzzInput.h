#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace stationhub::fuzz {

// Reads a fuzz input front to back: small integers (little-endian) and runs of
// bytes, zero (or short) once the input is used up. The targets read their
// inputs as records, so that a seed can be written by hand.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() {
    const uint16_t low = u8();
    return static_cast<uint16_t>(low | (u8() << 8));
  }
  uint32_t u32() {
    const uint32_t low = u16();
    return low | (static_cast<uint32_t>(u16()) << 16);
  }
  // Up to n bytes; fewer at the end of the input.
  std::span<const uint8_t> bytes(size_t n) {
    const size_t take = n < size_ - pos_ ? n : size_ - pos_;
    const std::span<const uint8_t> out(data_ + pos_, take);
    pos_ += take;
    return out;
  }
  std::span<const uint8_t> rest() { return bytes(size_ - pos_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Reads every byte of a block the code under test handed out, so that the
// address sanitizer sees a block that is shorter than claimed.
inline uint32_t touch(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += data[i];
  return sum;
}

// A broken promise of the code under test: libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s fuzzer: %s\n", target, what);
  std::abort();
}

}  // namespace stationhub::fuzz
