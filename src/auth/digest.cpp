// HTTP Digest access authentication (RFC 2617), client side. The hashing functions keep the
// shape of the RFC's sample code; the device expects its particular choices (binary H(A1) in
// md5-sess, a nine-digit nonce count), so those are kept as they are.
#include "auth/digest.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/bounded_copy.h"

namespace vrx::auth {
namespace {

// ASCII-only, so the result does not depend on the C locale.
bool EqualsIgnoringCase(const char* a, const char* b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (lower(*a) != lower(*b))
      return false;
  }
  return *a == *b;
}

void Update(MD5_CTX* ctx, std::string_view text) {
  MD5Update(ctx, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

// Finds `name` (e.g. `realm="`) anywhere in `text` and copies what follows it, up to the next
// double quote or the end of the text, into `field`, cut to the field's capacity.
// Returns false when the name does not occur.
template <std::size_t N>
bool CopyQuotedValue(const char* text, const char* name, char (&field)[N]) {
  const char* found = std::strstr(text, name);
  if (found == nullptr)
    return false;
  const char* value = found + std::strlen(name);
  const char* close = std::strchr(value, '"');
  std::size_t length =
      close != nullptr ? static_cast<std::size_t>(close - value) : std::strlen(value);
  CopyBounded(field, std::string_view(value, length));
  return true;
}

template <std::size_t N>
void CopyQuotedValueOrClear(const char* text, const char* name, char (&field)[N]) {
  if (!CopyQuotedValue(text, name, field))
    field[0] = '\0';
}

// Appends texts to a fixed buffer; remembers when something did not fit.
class LineWriter {
 public:
  LineWriter(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}

  void Append(std::string_view text) {
    if (overflow_ || capacity_ == 0 || text.size() > capacity_ - 1 - length_) {
      overflow_ = true;
      return;
    }
    std::memcpy(out_ + length_, text.data(), text.size());
    length_ += text.size();
  }

  void AppendQuotedParameter(std::string_view prefix, std::string_view value) {
    Append(prefix);
    Append(value);
    Append("\"");
  }

  // NUL-terminates the line and returns its length. A line that did not fit is not sent at
  // all: a cut header would corrupt the request it is part of.
  int Finish() {
    if (capacity_ == 0)
      return 0;
    if (overflow_)
      length_ = 0;
    out_[length_] = '\0';
    return static_cast<int>(length_);
  }

 private:
  char* out_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  bool overflow_ = false;
};

}  // namespace

int32_t ParseDigestChallenge(const char* text, DigestAuthState& state, PseudoRandom& random) {
  if (!CopyQuotedValue(text, "realm=\"", state.realm))
    return 1;
  if (!CopyQuotedValue(text, "nonce=\"", state.nonce))
    return 1;

  // A changed nonce starts the nonce count afresh; a repeated one keeps counting.
  if (FieldText(state.nonce) != FieldText(state.lastNonce)) {
    CopyBounded(state.lastNonce, FieldText(state.nonce));
    state.nonceCount = 0;
  }

  char cnonce[8];
  std::snprintf(cnonce, sizeof cnonce, "%x", static_cast<unsigned>(random.Next()));
  CopyBounded(state.cnonce, cnonce);

  CopyQuotedValueOrClear(text, "algorithm=\"", state.algorithm);
  CopyQuotedValueOrClear(text, "qop=\"", state.qop);
  CopyQuotedValueOrClear(text, "opaque=\"", state.opaque);
  return 0;
}

void DigestCalcHA1(const char* algorithm, const char* userName, const char* realm,
                   const char* password, const char* nonce, const char* cnonce,
                   HASHHEX sessionKey) {
  MD5_CTX ctx;
  HASH ha1;
  MD5Init(&ctx);
  Update(&ctx, userName);
  Update(&ctx, ":");
  Update(&ctx, realm);
  Update(&ctx, ":");
  Update(&ctx, password);
  MD5Final(ha1, &ctx);
  if (EqualsIgnoringCase(algorithm, "md5-sess")) {
    // The session key hashes the 16 digest bytes, not their hex text.
    MD5Init(&ctx);
    MD5Update(&ctx, ha1, HASHLEN);
    Update(&ctx, ":");
    Update(&ctx, nonce);
    Update(&ctx, ":");
    Update(&ctx, cnonce);
    MD5Final(ha1, &ctx);
  }
  CvtHex(ha1, sessionKey);
}

void DigestCalcResponse(const HASHHEX ha1, const char* nonce, const char* nonceCount,
                        const char* cnonce, const char* qop, const char* method,
                        const char* digestUri, const char* entityBody, HASHHEX response) {
  MD5_CTX ctx;
  HASH ha2;
  HASHHEX ha2Hex;

  MD5Init(&ctx);
  Update(&ctx, method);
  Update(&ctx, ":");
  Update(&ctx, digestUri);
  if (EqualsIgnoringCase(qop, "auth-int")) {
    MD5_CTX bodyCtx;
    HASH bodyHash;
    HASHHEX bodyHex;
    MD5Init(&bodyCtx);
    Update(&bodyCtx, entityBody);
    MD5Final(bodyHash, &bodyCtx);
    CvtHex(bodyHash, bodyHex);
    Update(&ctx, ":");
    MD5Update(&ctx, reinterpret_cast<const uint8_t*>(bodyHex), HASHHEXLEN);
  }
  MD5Final(ha2, &ctx);
  CvtHex(ha2, ha2Hex);

  HASH resp;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const uint8_t*>(ha1), HASHHEXLEN);
  Update(&ctx, ":");
  Update(&ctx, nonce);
  Update(&ctx, ":");
  if (*qop != '\0') {
    Update(&ctx, nonceCount);
    Update(&ctx, ":");
    Update(&ctx, cnonce);
    Update(&ctx, ":");
    Update(&ctx, qop);
    Update(&ctx, ":");
  }
  MD5Update(&ctx, reinterpret_cast<const uint8_t*>(ha2Hex), HASHHEXLEN);
  MD5Final(resp, &ctx);
  CvtHex(resp, response);
}

void ComputeDigestResponse(const char* nonce, const char* cnonce, const char* userName,
                           const char* realm, const char* password, const char* algorithm,
                           const char* nonceCount, const char* method, const char* qop,
                           const char* digestUri, const char* entityBody, HASHHEX response) {
  HASHHEX ha1;
  DigestCalcHA1(algorithm, userName, realm, password, nonce, cnonce, ha1);
  DigestCalcResponse(ha1, nonce, nonceCount, cnonce, qop, method, digestUri, entityBody, response);
}

int BuildDigestAuthorization(const DigestAuthState& state, char* out, std::size_t capacity) {
  // Nine hex digits: what the device expects, one more than RFC 2617's eight.
  char nonceCount[10] = {};
  if (state.qop[0] != '\0') {
    std::snprintf(nonceCount, sizeof nonceCount, "%09x", static_cast<unsigned>(state.nonceCount));
  }

  HASHHEX response;
  ComputeDigestResponse(state.nonce, state.cnonce, state.username, state.realm, state.password,
                        state.algorithm, nonceCount, "GET", state.qop, state.uri, "", response);

  LineWriter line(out, capacity);
  line.AppendQuotedParameter("Authorization: Digest username=\"", FieldText(state.username));
  line.AppendQuotedParameter(",realm=\"", FieldText(state.realm));
  line.AppendQuotedParameter(",nonce=\"", FieldText(state.nonce));
  line.AppendQuotedParameter(",uri=\"", FieldText(state.uri));
  line.AppendQuotedParameter(",algorithm=\"", FieldText(state.algorithm));
  line.AppendQuotedParameter(",response=\"", std::string_view(response, HASHHEXLEN));
  if (state.opaque[0] != '\0')
    line.AppendQuotedParameter(",opaque=\"", FieldText(state.opaque));
  if (state.qop[0] != '\0') {
    line.Append(",qop=");
    line.Append(FieldText(state.qop));
    line.Append(",nc=");
    line.Append(nonceCount);
    line.AppendQuotedParameter(",cnonce=\"", FieldText(state.cnonce));
  }
  line.Append("\r\n");
  return line.Finish();
}

}  // namespace vrx::auth
