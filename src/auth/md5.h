#pragma once
// The MD5 message digest (RFC 1321), with the reference interface's names and calling shape.

#include <cstdint>

namespace vrx::auth {

struct MD5_CTX {
  uint32_t state[4];   // chaining value A, B, C, D
  uint32_t count[2];   // number of bits absorbed, modulo 2^64, low word first
  uint8_t buffer[64];  // input not yet filling a 64-byte block
};

inline constexpr int HASHLEN = 16;
inline constexpr int HASHHEXLEN = 32;
using HASH = uint8_t[HASHLEN];
using HASHHEX = char[HASHHEXLEN + 1];

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const uint8_t* input, uint32_t length);
// Writes the digest and wipes the whole context.
void MD5Final(uint8_t digest[HASHLEN], MD5_CTX* context);
// 32 lower-case hex digits and a NUL.
void CvtHex(const HASH bin, HASHHEX hex);

}  // namespace vrx::auth
