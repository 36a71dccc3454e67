/*
 * Implements the server side of HTTP Digest authentication and the nonces it relies on.
 * VerifyDigest splits the client's header with ParseDigestCredentials, compares the parameters
 * with the settings, recomputes the response and returns a verdict with the values worth logging.
 * DigestChallenge writes the header that invites the client to try again. NonceKeeper holds the
 * current nonce and replaces it on events its owner reports, so the owner must verify against the
 * current nonce first and report the result afterwards. ParseNonceMode turns the text of an option
 * into the keeper's mode.
 */
#include "digest_verify.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "hashes.h"

namespace devsim {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which bytes above 127 become
    // where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) {
    text.remove_prefix(1);
  }
  return text;
}

// Makes an absent parameter and an empty one look the same, which suits the optional ones; the
// required ones are tested with contains instead.
std::string ParamOr(const std::map<std::string, std::string>& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// Empty text is not hexadecimal, so an absent nc fails in the same way as a malformed one. The
// length is not checked.
bool IsHex(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  text = TrimLeft(text);
  while (!text.empty() && IsSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// Walks the comma-separated list token by token. For "auth, auth-int" and "AUTH-INT" the first
// token differs, and the second matches once its space is trimmed. An empty qop matches nothing,
// not even an empty entry in the list.
bool QopOffered(std::string_view offered, std::string_view qop) {
  while (!offered.empty()) {
    const std::size_t comma = offered.find(',');
    if (!qop.empty() && EqualNoCase(Trim(offered.substr(0, comma)), qop)) {
      return true;
    }
    offered = comma == std::string_view::npos ? std::string_view() : offered.substr(comma + 1);
  }
  return false;
}

const char* DigestVerdictName(DigestVerdict verdict) {
  switch (verdict) {
    case DigestVerdict::kAccepted:
      return "accepted";
    case DigestVerdict::kNoCredentials:
      return "no credentials";
    case DigestVerdict::kNotDigest:
      return "not a Digest scheme";
    case DigestVerdict::kMalformed:
      return "malformed parameters";
    case DigestVerdict::kMissingParameter:
      return "missing parameter";
    case DigestVerdict::kWrongUser:
      return "unknown user";
    case DigestVerdict::kWrongRealm:
      return "wrong realm";
    case DigestVerdict::kUriMismatch:
      return "uri differs from request URI";
    case DigestVerdict::kOpaqueMismatch:
      return "opaque mismatch";
    case DigestVerdict::kAlgorithmMismatch:
      return "algorithm mismatch";
    case DigestVerdict::kQopMismatch:
      return "qop mismatch";
    case DigestVerdict::kBadNonceCount:
      return "bad nonce count";
    case DigestVerdict::kMissingCnonce:
      return "missing cnonce";
    case DigestVerdict::kWrongResponse:
      return "wrong response";
    case DigestVerdict::kStaleNonce:
      return "stale nonce";
  }
  // Reached only for a value outside the enumeration, since every verdict returns above.
  return "?";
}

std::optional<std::map<std::string, std::string>> ParseDigestCredentials(std::string_view value) {
  value = TrimLeft(value);
  constexpr std::string_view kScheme = "Digest";
  // The length test comes first so that the character after the scheme name can be read. That
  // character must be a space or tab: "Digest" alone is turned down, while "Digest " passes and
  // yields an empty map.
  if (value.size() <= kScheme.size() || !EqualNoCase(value.substr(0, kScheme.size()), kScheme) ||
      !IsSpace(value[kScheme.size()])) {
    return std::nullopt;
  }
  value.remove_prefix(kScheme.size());

  std::map<std::string, std::string> params;
  for (;;) {
    // Skips any run of commas and blanks, so doubled commas, a trailing comma and parameters
    // separated by a blank alone are all tolerated.
    while (!value.empty() && (IsSpace(value.front()) || value.front() == ',')) {
      value.remove_prefix(1);
    }
    if (value.empty()) {
      break;
    }
    std::size_t nameEnd = 0;
    while (nameEnd < value.size() && value[nameEnd] != '=' && !IsSpace(value[nameEnd]) &&
           value[nameEnd] != ',') {
      ++nameEnd;
    }
    const std::string name = Lower(value.substr(0, nameEnd));
    value = TrimLeft(value.substr(nameEnd));
    // A name without "=" spoils the whole list, as "nc" does in "nc, qop=auth". Blanks on either
    // side of the "=" are accepted.
    if (name.empty() || value.empty() || value.front() != '=') {
      return std::nullopt;
    }
    value = TrimLeft(value.substr(1));
    std::string parsed;
    if (!value.empty() && value.front() == '"') {
      // RFC 2616 quoted-string: a backslash escapes the next character.
      std::size_t i = 1;
      bool closed = false;
      for (; i < value.size(); ++i) {
        // The escaped character is taken literally, so an escaped quote does not end the value. A
        // backslash that is the last character has nothing to escape and is kept, but the string
        // is then unclosed and refused.
        if (value[i] == '\\' && i + 1 < value.size()) {
          parsed.push_back(value[++i]);
        } else if (value[i] == '"') {
          closed = true;
          break;
        } else {
          parsed.push_back(value[i]);
        }
      }
      if (!closed) {
        return std::nullopt;
      }
      // `i` stands on the closing quote. For "auth" in quotes it is 5, so 6 characters are dropped
      // and parsing goes on right behind the quote.
      value.remove_prefix(i + 1);
    } else {
      // A bare value runs to the next comma or blank and may be empty, as in "nc=,qop=auth".
      std::size_t end = 0;
      while (end < value.size() && value[end] != ',' && !IsSpace(value[end])) {
        ++end;
      }
      parsed = std::string(value.substr(0, end));
      value.remove_prefix(end);
    }
    // A repeated parameter overwrites the earlier one, also when the two names differ only in
    // letter case.
    params[name] = std::move(parsed);
  }
  return params;
}

// The checks run from cheap to costly and the first failure sets the verdict. `expected` stays
// empty unless the request gets as far as the hash.
DigestCheck VerifyDigest(const DigestSettings& settings, std::string_view authorization,
                         std::string_view method, std::string_view requestUri,
                         std::string_view currentNonce, std::string_view entityBody) {
  DigestCheck check;
  if (TrimLeft(authorization).empty()) {
    check.verdict = DigestVerdict::kNoCredentials;
    return check;
  }
  const auto parsed = ParseDigestCredentials(authorization);
  if (!parsed) {
    // The parser reports only that it failed, so the scheme is looked at again to tell the two
    // cases apart: "Basic abc" is not Digest, while "Digest nc" is Digest but malformed.
    const std::string_view trimmed = TrimLeft(authorization);
    const bool digestScheme = trimmed.size() >= 6 && EqualNoCase(trimmed.substr(0, 6), "Digest");
    check.verdict = digestScheme ? DigestVerdict::kMalformed : DigestVerdict::kNotDigest;
    return check;
  }
  const auto& params = *parsed;
  // Only presence is tested; an empty value passes here and is left to the comparisons below.
  for (const char* required : {"username", "realm", "nonce", "uri", "response"}) {
    if (!params.contains(required)) {
      check.verdict = DigestVerdict::kMissingParameter;
      return check;
    }
  }
  const std::string user = params.at("username");
  const std::string nonce = params.at("nonce");
  const std::string uri = params.at("uri");
  const std::string qop = ParamOr(params, "qop");
  const std::string nc = ParamOr(params, "nc");
  const std::string cnonce = ParamOr(params, "cnonce");
  std::string algorithm = ParamOr(params, "algorithm");
  if (algorithm.empty()) {
    algorithm = "MD5";  // RFC 2617: an absent algorithm means MD5
  }
  // Copied before the comparisons so that a refused request is logged with what the client sent.
  check.user = user;
  check.nonceCount = nc;
  check.qop = qop;

  const bool session = EqualNoCase(settings.algorithm, "MD5-sess");
  if (user != settings.user) {
    check.verdict = DigestVerdict::kWrongUser;
  } else if (params.at("realm") != settings.realm) {
    check.verdict = DigestVerdict::kWrongRealm;
  } else if (uri != requestUri) {
    check.verdict = DigestVerdict::kUriMismatch;
  } else if (!settings.opaque.empty() &&
             (!params.contains("opaque") || params.at("opaque") != settings.opaque)) {
    check.verdict = DigestVerdict::kOpaqueMismatch;
  } else if (!EqualNoCase(algorithm, settings.algorithm)) {
    check.verdict = DigestVerdict::kAlgorithmMismatch;
  } else if (settings.qop.empty() ? !qop.empty() : !QopOffered(settings.qop, qop)) {
    check.verdict = DigestVerdict::kQopMismatch;
  } else if (!qop.empty() && !IsHex(nc)) {
    check.verdict = DigestVerdict::kBadNonceCount;
  } else if ((!qop.empty() || session) && cnonce.empty()) {
    check.verdict = DigestVerdict::kMissingCnonce;
  } else {
    // RFC 2617 section 3.2.2: H(A1), H(A2) and the request-digest, all as hex text. For
    // MD5-sess the inner H(A1) enters the second hash as its 16 bytes on the device, as its
    // hex text in the RFC's prose (section 3.2.2.2).
    const std::string a1 = user + ":" + settings.realm + ":" + settings.password;
    std::string ha1 = Md5Hex(a1);
    if (session) {
      const std::string inner =
          settings.sessionKey == DigestSettings::SessionKey::kBinary ? Md5Bytes(a1) : ha1;
      ha1 = Md5Hex(inner + ":" + nonce + ":" + cnonce);
    }
    std::string a2 = std::string(method) + ":" + uri;
    // With auth-int the body is hashed as well. A caller that passes no body, as Device::Authorise
    // does, gets the hash of empty text here.
    if (EqualNoCase(qop, "auth-int")) {
      a2 += ":" + Md5Hex(entityBody);
    }
    const std::string ha2 = Md5Hex(a2);
    // The qop goes in with the letter case the client used, because the client hashed that same
    // text. Without a qop, nc and cnonce stay out of this hash.
    check.expected =
        qop.empty() ? Md5Hex(ha1 + ":" + nonce + ":" + ha2)
                    : Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
    if (params.at("response") != check.expected) {
      check.verdict = DigestVerdict::kWrongResponse;
    } else if (nonce != currentNonce) {
      check.verdict = DigestVerdict::kStaleNonce;
    } else {
      check.verdict = DigestVerdict::kAccepted;
    }
  }
  return check;
}

std::string DigestChallenge(const DigestSettings& settings, std::string_view nonce, bool stale) {
  // A list of several qop tokens keeps its quotes: bare, its comma would end the value.
  const auto token = [&](const std::string& text) {
    // With bare tokens, "auth" is written as qop=auth, but "auth,auth-int" stays in quotes.
    return settings.bareTokens && text.find(',') == std::string::npos ? text : "\"" + text + "\"";
  };
  std::string value = "Digest realm=\"" + settings.realm + "\"";
  if (!settings.qop.empty()) {
    value += ", qop=" + token(settings.qop);
  }
  value += ", nonce=\"" + std::string(nonce) + "\"";
  if (!settings.opaque.empty()) {
    value += ", opaque=\"" + settings.opaque + "\"";
  }
  value += ", algorithm=" + token(settings.algorithm);
  // Tells the client that its credentials were right and that it can retry with the new nonce
  // without asking the user again.
  if (stale) {
    value += ", stale=true";
  }
  return value;
}

NonceKeeper::NonceKeeper(Mode mode, std::uint32_t afterRequests, std::uint64_t seed)
    : mode_(mode), afterRequests_(afterRequests), state_(seed) {
  // Runs after the members are set, since it draws from the seed, and gives the keeper a nonce
  // before the first request arrives.
  Replace();
}

// Draws two numbers from a generator started with the saved state. The first is both the next
// state and the first 16 hex digits, the second gives the other 16; the buffer of 33 holds these
// 32 digits and the terminator. The count of accepted requests starts again with each nonce.
void NonceKeeper::Replace() {
  FaultRandom random(state_);
  state_ = random.Next();
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(state_),
                static_cast<unsigned long long>(random.Next()));
  current_ = text;
  accepted_ = 0;
}

void NonceKeeper::OnChallenge() {
  if (mode_ == Mode::kRotate) {
    Replace();
  }
}

void NonceKeeper::OnAccepted() {
  // With "after:2" the second accepted request brings the count to 2 and replaces the nonce. Other
  // modes skip the count, because && does not evaluate the increment.
  if (mode_ == Mode::kAfterRequests && ++accepted_ >= afterRequests_) {
    Replace();
  }
}

void NonceKeeper::OnRestart() {
  if (mode_ != Mode::kKeep) {
    Replace();
  }
}

// Returns false for text it does not understand and then leaves both outputs as they were. "keep"
// and "rotate" set the mode alone and do not touch the request count.
bool ParseNonceMode(std::string_view text, NonceKeeper::Mode& mode, std::uint32_t& afterRequests) {
  if (text == "keep") {
    mode = NonceKeeper::Mode::kKeep;
    return true;
  }
  if (text == "rotate") {
    mode = NonceKeeper::Mode::kRotate;
    return true;
  }
  constexpr std::string_view kAfter = "after:";
  if (text.substr(0, kAfter.size()) != kAfter) {
    return false;
  }
  text.remove_prefix(kAfter.size());
  std::uint32_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must fill the rest of the text and fit 32 bits: "after:", "after:5x", "after:0" and
  // "after:4294967296" are all refused.
  if (error != std::errc() || end != text.data() + text.size() || n == 0) {
    return false;
  }
  mode = NonceKeeper::Mode::kAfterRequests;
  afterRequests = n;
  return true;
}

}  // namespace devsim
