#pragma once
// The process's pseudo-random generator: values 0 to 32767, seeded once at startup.
// It names the one-time firmware file and makes the Digest client nonce. A linear
// congruential generator of our own keeps the value range the same on every platform.

#include <cstdint>

namespace vrx {

class PseudoRandom {
 public:
  void Seed(uint32_t seed) { state_ = seed; }
  // The next value, 0 to 32767.
  int Next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFFu);
  }

 private:
  uint32_t state_ = 1;
};

}  // namespace vrx
