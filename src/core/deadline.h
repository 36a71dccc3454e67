#pragma once
// A moment on the millisecond counter, which wraps at 2^32: two moments less than 2^31 ms (about
// 24 days) apart compare the right way round across the wrap.

#include <cstdint>

namespace vrx {

class Deadline {
 public:
  constexpr Deadline() = default;
  // The moment the counter reads `at`.
  constexpr explicit Deadline(uint32_t at) : at_(at) {}
  // `ms` after the reading `now`.
  static constexpr Deadline After(uint32_t now, uint32_t ms) { return Deadline(now + ms); }

  constexpr uint32_t At() const { return at_; }
  // Whether the reading `now` is at or past the moment.
  constexpr bool Reached(uint32_t now) const { return now - at_ < kHalfRange; }
  // Milliseconds from `now` to the moment; 0 once it is reached.
  constexpr uint32_t Left(uint32_t now) const { return Reached(now) ? 0 : at_ - now; }
  // Whether this moment comes before `other`.
  constexpr bool Before(Deadline other) const { return at_ - other.at_ >= kHalfRange; }

 private:
  static constexpr uint32_t kHalfRange = 0x80000000u;
  uint32_t at_ = 0;
};

}  // namespace vrx
