#pragma once
// Helpers of the auth tests: an MD5 independent of ours (OpenSSL's libcrypto), to check our
// digest and the Digest computations built on it; names for parameterised cases.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vrx::auth::test_support {

inline std::array<uint8_t, 16> ReferenceMd5(std::string_view data) {
  std::array<uint8_t, 16> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

inline std::string ReferenceMd5Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : ReferenceMd5(data)) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

// Names each parameterised case after its `name` field.
struct NameOf {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

}  // namespace vrx::auth::test_support
