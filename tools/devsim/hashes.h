#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace devsim {

// Lower-case hex digests, computed by OpenSSL.
std::string Md5Hex(std::string_view text);
// The 16 bytes of the MD5 digest themselves.
std::string Md5Bytes(std::string_view text);
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

// Deterministic generator for the fault options (splitmix64), so a run with a given --seed
// drops and duplicates the same packets every time.
class FaultRandom {
 public:
  explicit FaultRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  // True with the given probability in percent (0 never, 100 always).
  bool Chance(double percent);

 private:
  std::uint64_t state_;
};

}  // namespace devsim
