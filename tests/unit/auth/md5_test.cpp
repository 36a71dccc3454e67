/*
 * Checks the MD5 functions against fixed digests and a reference implementation, and looks into
 * the context they work on. Md5Hex runs one whole cycle of init, updates, final and hex
 * conversion, and the parameterized suites call it with several piece sizes, because splitting the
 * input must not change the digest. Tests that inspect or preset the context, or vary the piece
 * size between calls, drive MD5_CTX themselves.
 */
#include "auth/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/auth_test_support.h"
#include "support/named_case.h"

namespace vrx::auth {
namespace {

using test_support::ReferenceMd5;
using test_support::ReferenceMd5Hex;
using vrx::test::PrintTo;

// Hashes `data` with our MD5, feeding it in pieces of `pieceSize` bytes (0: in one call).
std::string Md5Hex(std::string_view data, std::size_t pieceSize = 0) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // The lower bound of 1 keeps the step above zero for empty data. In pieces of 64, 130 bytes go
  // in as 64, 64 and 2; empty data makes no MD5Update call at all.
  std::size_t step = pieceSize == 0 ? std::max<std::size_t>(data.size(), 1) : pieceSize;
  for (std::size_t offset = 0; offset < data.size(); offset += step) {
    std::size_t n = std::min(step, data.size() - offset);
    MD5Update(&ctx, bytes + offset, static_cast<uint32_t>(n));
  }
  HASH digest;
  MD5Final(digest, &ctx);
  HASHHEX hex;
  CvtHex(digest, hex);
  // The conversion to std::string reads up to the first NUL, so it relies on CvtHex ending the
  // digits with one.
  return hex;
}

// The test suite of RFC 1321, appendix A.5.
struct KnownDigest {
  std::string text;
  std::string digest;
};

const std::vector<KnownDigest>& Rfc1321Suite() {
  static const std::vector<KnownDigest> suite = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  return suite;
}

// Piece sizes: whole, single bytes, sizes that straddle the 64-byte block in different ways.
const std::vector<std::size_t> kPieceSizes = {0, 1, 3, 7, 55, 63, 64, 65};

class Md5KnownAnswer : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(Md5KnownAnswer, MatchesRfc1321Suite) {
  const auto& [index, pieceSize] = GetParam();
  const KnownDigest& known = Rfc1321Suite()[index];
  EXPECT_EQ(Md5Hex(known.text, pieceSize), known.digest)
      << "text \"" << known.text << "\" in pieces of " << pieceSize;
}

// Range excludes its end, so the indexes are 0 to 6: seven texts times eight piece sizes give 56
// tests. A text added to the suite runs only if the 7 is raised too.
INSTANTIATE_TEST_SUITE_P(AllTextsAllPieces, Md5KnownAnswer,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 7),
                                            ::testing::ValuesIn(kPieceSizes)));

// Lengths around the padding boundary: 55 fits the length in the same block, 56..63 need a
// second block, 64 and 65 start a new one.
class Md5PaddingBoundary : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Md5PaddingBoundary, MatchesReference) {
  std::string text;
  for (std::size_t i = 0; i < GetParam(); ++i)
    text += static_cast<char>('a' + i % 26);
  for (std::size_t pieceSize : kPieceSizes) {
    EXPECT_EQ(Md5Hex(text, pieceSize), ReferenceMd5Hex(text))
        << "length " << text.size() << " in pieces of " << pieceSize;
  }
}

// 119 and 120 repeat the 55 and 56 cases one block later (64 + 55 and 64 + 56).
INSTANTIATE_TEST_SUITE_P(Lengths, Md5PaddingBoundary,
                         ::testing::Values(55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u));

TEST(Md5, FinalWipesTheWholeContext) {
  // Remainders of 0, 1 and 63 bytes leave different amounts of message in `buffer`.
  for (std::size_t length : {0u, 1u, 63u, 64u, 100u}) {
    MD5_CTX ctx;
    // Starting from a nonzero pattern means no byte can pass the final comparison just because it
    // happened to be zero before MD5Init.
    std::memset(&ctx, 0xa5, sizeof ctx);
    MD5Init(&ctx);
    std::vector<uint8_t> data(length, 0x5a);
    MD5Update(&ctx, data.data(), static_cast<uint32_t>(data.size()));
    HASH digest;
    MD5Final(digest, &ctx);
    MD5_CTX zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0) << "after " << length << " bytes";
  }
}

TEST(Md5, BitCountCarriesIntoHighWord) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  ctx.count[0] = 0xfffffc00u;  // 128 bytes short of 2^32 bits, at a block boundary
  // 256 bytes are 2048 (0x800) bits: 0xfffffc00 + 0x800 wraps to 0x400 and carries 1 into
  // count[1]. Presetting the count saves hashing 512 MB to get there.
  std::vector<uint8_t> data(256, 0);
  MD5Update(&ctx, data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_EQ(ctx.count[0], 0x400u);
  EXPECT_EQ(ctx.count[1], 1u);
}

TEST(Md5, MatchesReferenceOnRandomInput) {
  std::mt19937 rng(20240611u);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> length(0, 2000);
  std::uniform_int_distribution<std::size_t> piece(1, 150);
  for (int round = 0; round < 300; ++round) {
    std::string data(length(rng), '\0');
    for (char& c : data)
      c = static_cast<char>(byte(rng));
    // Random piece sizes for each call, not one size for the whole text.
    MD5_CTX ctx;
    MD5Init(&ctx);
    for (std::size_t offset = 0; offset < data.size();) {
      // The last piece is cut to what is left. Pieces are at least 1 byte, so the offset moves on
      // in every turn and the loop ends.
      std::size_t n = std::min(piece(rng), data.size() - offset);
      MD5Update(&ctx, reinterpret_cast<const uint8_t*>(data.data()) + offset,
                static_cast<uint32_t>(n));
      offset += n;
    }
    HASH digest;
    MD5Final(digest, &ctx);
    auto expected = ReferenceMd5(data);
    ASSERT_EQ(std::memcmp(digest, expected.data(), HASHLEN), 0) << "length " << data.size();
  }
}

struct HexCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string hex;
};

class CvtHexTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(CvtHexTest, LowerCaseDigitsAndNul) {
  const HexCase& c = GetParam();
  HASH bin;
  // std::copy checks no bounds, so a row must hold exactly as many bytes as HASH: fewer would
  // leave part of `bin` unset, more would write past it.
  std::copy(c.bytes.begin(), c.bytes.end(), bin);
  HASHHEX hex;
  // The filler makes sure that a NUL found after the digits was written by CvtHex and was not
  // there by chance.
  std::memset(hex, 'X', sizeof hex);
  CvtHex(bin, hex);
  EXPECT_EQ(std::string(hex, HASHHEXLEN), c.hex);
  EXPECT_EQ(hex[HASHHEXLEN], '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, CvtHexTest,
    ::testing::Values(HexCase{"Zeros", std::vector<uint8_t>(16, 0x00), std::string(32, '0')},
                      HexCase{"Ones", std::vector<uint8_t>(16, 0xff), std::string(32, 'f')},
                      HexCase{"Mixed",
                              {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xa0, 0x0a, 0x80,
                               0x7f, 0x10, 0xf0, 0x09, 0x90},
                              "0123456789abcdefa00a807f10f00990"}),
    vrx::test::RowName());

}  // namespace
}  // namespace vrx::auth
