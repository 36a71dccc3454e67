#pragma once
// What a Digest server computes, written out from RFC 2617 over an MD5 independent of ours
// (OpenSSL's libcrypto), to check our digest and every Digest answer the client sends. It takes
// the device's two choices: md5-sess hashes the 16 bytes of the inner H(A1), not its hex text,
// and the nc text is hashed as sent (the client sends nine digits).

#include <openssl/evp.h>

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

// H(A1) as hex text; `session` for md5-sess.
inline std::string ServerHA1(bool session, std::string_view user, std::string_view realm,
                             std::string_view password, std::string_view nonce,
                             std::string_view cnonce) {
  std::string a1 = std::string(user) + ":" + std::string(realm) + ":" + std::string(password);
  if (!session)
    return ReferenceMd5Hex(a1);
  auto inner = ReferenceMd5(a1);
  std::string sess(inner.begin(), inner.end());
  return ReferenceMd5Hex(sess + ":" + std::string(nonce) + ":" + std::string(cnonce));
}

// The request-digest; `authInt` adds the digest of the body to H(A2).
inline std::string ServerResponse(std::string_view ha1, std::string_view nonce, std::string_view nc,
                                  std::string_view cnonce, std::string_view qop, bool authInt,
                                  std::string_view method, std::string_view uri,
                                  std::string_view body) {
  std::string a2 = std::string(method) + ":" + std::string(uri);
  if (authInt)
    a2 += ":" + ReferenceMd5Hex(body);
  std::string ha2 = ReferenceMd5Hex(a2);
  std::string text = std::string(ha1) + ":" + std::string(nonce) + ":";
  if (!qop.empty()) {
    text += std::string(nc) + ":" + std::string(cnonce) + ":" + std::string(qop) + ":";
  }
  return ReferenceMd5Hex(text + ha2);
}

// The value of one parameter of an Authorization header line, quoted or bare; "" when absent.
// A name counts only where a parameter starts (after a blank or a comma).
inline std::string HeaderParameter(std::string_view header, std::string_view name) {
  const std::string key = std::string(name) + "=";
  std::size_t at = header.find(key);
  while (at != std::string_view::npos && at > 0 && header[at - 1] != ',' && header[at - 1] != ' ')
    at = header.find(key, at + 1);
  if (at == std::string_view::npos)
    return "";
  std::size_t start = at + key.size();
  if (start < header.size() && header[start] == '"') {
    ++start;
    return std::string(header.substr(start, header.find('"', start) - start));
  }
  return std::string(header.substr(start, header.find_first_of(",\r", start) - start));
}

}  // namespace vrx::auth::test_support
