/*
 * Computes MD5 and SHA-256 digests through OpenSSL and draws repeatable pseudo-random numbers.
 * Each hex digest is the raw digest passed through HexOf, so both forms come from the same hashing
 * step. The generator's only state is one 64-bit number, so a result depends on the seed and on
 * how many draws came before it.
 */
#include "hashes.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

namespace devsim {
namespace {

std::string HexOf(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2u);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0x3c becomes "3c".
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return hex;
}

std::string DigestBytes(const EVP_MD* type, const void* data, std::size_t size) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, type, nullptr) != 1) {
    // Without a working hash the device cannot verify anything; there is no sensible fallback.
    std::abort();
  }
  // The length is passed along because a digest may contain zero bytes, which would end a C string
  // early.
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string DigestHex(const EVP_MD* type, const void* data, std::size_t size) {
  const std::string digest = DigestBytes(type, data, size);
  return HexOf(reinterpret_cast<const unsigned char*>(digest.data()),
               static_cast<unsigned int>(digest.size()));
}

}  // namespace

std::string Md5Hex(std::string_view text) {
  return DigestHex(EVP_md5(), text.data(), text.size());
}

std::string Md5Bytes(std::string_view text) {
  return DigestBytes(EVP_md5(), text.data(), text.size());
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  return DigestHex(EVP_sha256(), bytes.data(), bytes.size());
}

std::uint64_t FaultRandom::Next() {
  // The state moves by a fixed step and wraps at 64 bits; the mixing below works on a copy and
  // never feeds back into it.
  state_ += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool FaultRandom::Chance(double percent) {
  // Returns before drawing, so a fault set to 0 percent does not shift the sequence for later
  // draws.
  if (percent <= 0.0) {
    return false;
  }
  // 53 random bits give a uniform value in [0, 100).
  const double roll = static_cast<double>(Next() >> 11) / 9007199254740992.0 * 100.0;
  return roll < percent;
}

}  // namespace devsim
