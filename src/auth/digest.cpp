// HTTP Digest access authentication (RFC 2617), client side. The hashing functions keep the
// shape of the RFC's sample code; the device expects its particular choices (binary H(A1) in
// md5-sess, a nine-digit nonce count), so those are kept as they are.
#include "auth/digest.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/bounded_copy.h"
#include "core/text.h"

namespace vrx::auth {
namespace {

void Update(MD5_CTX* ctx, std::string_view text) {
  MD5Update(ctx, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

// A parameter starts at a comma or a blank of the header, or at a line start: a name found
// elsewhere (the tail of "cnonce=", say) is not the parameter.
bool IsParameterBoundary(char c) {
  return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

enum class ValueForm {
  Quoted,         // name="value"
  QuotedOrToken,  // also name=token, as RFC 7616 writes algorithm
};

// Finds the first parameter `name` (e.g. `nonce=`) in `text` that starts a parameter and has a
// value of the given form. Like the rest of the response, later header lines and the body are
// searched too. A quoted value runs to the next double quote or the end of the text, and is
// not unescaped; a token ends at a comma, a blank, a tab, CR, LF or the end of the text.
std::optional<std::string_view> FindParameter(const char* text, const char* name, ValueForm form) {
  const std::size_t nameLength = std::strlen(name);
  for (const char* found = std::strstr(text, name); found != nullptr;
       found = std::strstr(found + 1, name)) {
    if (found != text && !IsParameterBoundary(found[-1]))
      continue;
    const char* value = found + nameLength;
    if (*value == '"') {
      ++value;
      const char* close = std::strchr(value, '"');
      return std::string_view(
          value, close != nullptr ? static_cast<std::size_t>(close - value) : std::strlen(value));
    }
    if (form == ValueForm::QuotedOrToken) {
      std::size_t length = 0;
      while (value[length] != '\0' && !IsParameterBoundary(value[length]))
        ++length;
      return std::string_view(value, length);
    }
  }
  return std::nullopt;
}

// The qop the answer uses from the challenge's list ("auth,auth-int"): auth when it is offered,
// else the first token. Servers take one token in the answer, never the list.
std::string_view ChooseQop(std::string_view offered) {
  std::string_view first = "";  // never a null view: it is copied
  while (!offered.empty()) {
    std::size_t comma = offered.find(',');
    std::string_view token = offered.substr(0, comma);
    offered = comma == std::string_view::npos ? std::string_view() : offered.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
      token.remove_suffix(1);
    if (token.empty())
      continue;
    if (EqualsNoCase(token, "auth"))
      return token;
    if (first.empty())
      first = token;
  }
  return first;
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

DigestChallenge ReadDigestChallenge(const char* text) {
  DigestChallenge challenge;
  if (std::optional<std::string_view> realm = FindParameter(text, "realm=", ValueForm::Quoted))
    challenge.realm = std::string(*realm);
  if (std::optional<std::string_view> nonce = FindParameter(text, "nonce=", ValueForm::Quoted))
    challenge.nonce = std::string(*nonce);
  // "stale" is not read: a challenge with a new nonce already starts the count afresh.
  challenge.algorithm = FindParameter(text, "algorithm=", ValueForm::QuotedOrToken).value_or("");
  challenge.qop = ChooseQop(FindParameter(text, "qop=", ValueForm::QuotedOrToken).value_or(""));
  challenge.opaque = FindParameter(text, "opaque=", ValueForm::Quoted).value_or("");
  return challenge;
}

int32_t StoreDigestChallenge(const DigestChallenge& challenge, DigestAuthState& state,
                             PseudoRandom& random) {
  if (!challenge.realm)
    return 1;
  CopyBounded(state.realm, *challenge.realm);
  if (!challenge.nonce)
    return 1;
  CopyBounded(state.nonce, *challenge.nonce);

  // A changed nonce starts the nonce count afresh; a repeated one keeps counting.
  if (FieldText(state.nonce) != FieldText(state.lastNonce)) {
    CopyBounded(state.lastNonce, FieldText(state.nonce));
    state.nonceCount = 0;
  }

  char cnonce[8];
  std::snprintf(cnonce, sizeof cnonce, "%x", static_cast<unsigned>(random.Next()));
  CopyBounded(state.cnonce, cnonce);

  CopyBounded(state.algorithm, challenge.algorithm);
  CopyBounded(state.qop, challenge.qop);
  CopyBounded(state.opaque, challenge.opaque);
  return 0;
}

int32_t ParseDigestChallenge(const char* text, DigestAuthState& state, PseudoRandom& random) {
  return StoreDigestChallenge(ReadDigestChallenge(text), state, random);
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
  if (EqualsNoCase(algorithm, "md5-sess")) {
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
  if (EqualsNoCase(qop, "auth-int")) {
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
