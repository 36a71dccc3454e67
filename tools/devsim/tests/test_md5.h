#pragma once

// The tests' own MD5 and Digest arithmetic, written from RFC 2617 section 3.2.2 rather than
// taken from the device, so that the two must agree independently.
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace devsim_test {

inline std::string Md5Raw(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

inline std::string Md5(std::string_view text) {
  const std::string digest = Md5Raw(text);
  const std::size_t size = digest.size();
  std::string hex;
  char pair[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(digest[i]));
    hex += pair;
  }
  return hex;
}

struct DigestInput {
  std::string user, realm, password, nonce, cnonce, nc, qop, method = "GET", uri;
  bool session = false;
  bool hexSessionKey = false;  // md5-sess from the hex text of the inner H(A1), not its bytes
};

inline std::string DigestResponse(const DigestInput& in) {
  const std::string a1 = in.user + ":" + in.realm + ":" + in.password;
  std::string ha1 = Md5(a1);
  if (in.session) {
    ha1 = Md5((in.hexSessionKey ? ha1 : Md5Raw(a1)) + ":" + in.nonce + ":" + in.cnonce);
  }
  const std::string ha2 =
      Md5(in.method + ":" + in.uri + (in.qop == "auth-int" ? ":" + Md5("") : std::string()));
  if (in.qop.empty()) {
    return Md5(ha1 + ":" + in.nonce + ":" + ha2);
  }
  return Md5(ha1 + ":" + in.nonce + ":" + in.nc + ":" + in.cnonce + ":" + in.qop + ":" + ha2);
}

// The header value in the layout the upgrade wizard writes: no blanks after the commas,
// algorithm always present and quoted, opaque before the bare qop, nine-digit nc.
inline std::string WizardStyleHeader(const DigestInput& in, std::string_view algorithm,
                                     std::string_view opaque, std::string_view response) {
  std::string header = "Digest username=\"" + in.user + "\",realm=\"" + in.realm + "\",nonce=\"" +
                       in.nonce + "\",uri=\"" + in.uri + "\",algorithm=\"" +
                       std::string(algorithm) + "\",response=\"" + std::string(response) + "\"";
  if (!opaque.empty()) {
    header += ",opaque=\"" + std::string(opaque) + "\"";
  }
  if (!in.qop.empty()) {
    header += ",qop=" + in.qop + ",nc=" + in.nc + ",cnonce=\"" + in.cnonce + "\"";
  }
  return header;
}

}  // namespace devsim_test
