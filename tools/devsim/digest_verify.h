#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace devsim {

// The device's Digest configuration (RFC 2617, server side).
struct DigestSettings {
  // How MD5-sess makes the session key from the inner H(A1): from its 16 bytes, as the real
  // device does, or from its 32 hex digits, as RFC 2617's prose (and curl and Apache) have it.
  enum class SessionKey { kBinary, kHex };

  std::string user;
  std::string password;
  std::string realm = "VRX Web Admin";
  std::string algorithm = "MD5";  // "MD5" or "MD5-sess"
  std::string qop;                // offered: "", or a list of auth and auth-int ("auth,auth-int")
  std::string opaque;             // empty: no opaque in the challenge and none required
  SessionKey sessionKey = SessionKey::kBinary;
  // The challenge writes algorithm, and a qop of one token, as bare tokens (algorithm=MD5),
  // the form of RFC 7616 and lighttpd, instead of quoting them.
  bool bareTokens = false;
};

// Whether `qop` is one of the tokens of the offered list, in any letter case.
bool QopOffered(std::string_view offered, std::string_view qop);

enum class DigestVerdict {
  kAccepted,
  kNoCredentials,     // no Authorization header
  kNotDigest,         // another scheme
  kMalformed,         // the parameter list cannot be parsed
  kMissingParameter,  // username, realm, nonce, uri or response absent
  kWrongUser,
  kWrongRealm,
  kUriMismatch,  // uri parameter differs from the request URI
  kOpaqueMismatch,
  kAlgorithmMismatch,
  kQopMismatch,
  kBadNonceCount,  // nc absent or not hexadecimal while qop is in use
  kMissingCnonce,
  kWrongResponse,
  kStaleNonce,  // the response is right, but for a nonce that is no longer current
};

const char* DigestVerdictName(DigestVerdict verdict);

struct DigestCheck {
  DigestVerdict verdict = DigestVerdict::kNoCredentials;
  std::string user;        // as sent, for the log
  std::string nonceCount;  // nc text as sent
  std::string qop;         // qop as sent
  std::string expected;    // the response the device computed (empty when not computed)
};

// Parameters of a Digest credentials value ("Digest a=b, c=\"d\""), names in lower case.
// Quoted and bare values are both accepted, since clients differ (qop and nc usually bare,
// algorithm either way). Returns nothing when the value is not a Digest parameter list.
std::optional<std::map<std::string, std::string>> ParseDigestCredentials(std::string_view value);

// Checks an Authorization header value (without the "Authorization:" name; empty when the
// request had none) against the settings and the nonce the device currently issues. The nc
// text is hashed exactly as sent, whatever its length.
DigestCheck VerifyDigest(const DigestSettings& settings, std::string_view authorization,
                         std::string_view method, std::string_view requestUri,
                         std::string_view currentNonce, std::string_view entityBody = {});

// The WWW-Authenticate header value for a challenge with the given nonce.
std::string DigestChallenge(const DigestSettings& settings, std::string_view nonce, bool stale);

// Which nonce the device hands out, and when it replaces it.
class NonceKeeper {
 public:
  enum class Mode { kKeep, kRotate, kAfterRequests };

  NonceKeeper(Mode mode, std::uint32_t afterRequests, std::uint64_t seed);

  const std::string& Current() const { return current_; }
  // A challenge is about to be sent: rotate mode hands out a new nonce every time.
  void OnChallenge();
  // A request was accepted with the current nonce: after N of them the nonce is replaced.
  void OnAccepted();
  // The device restarted: its nonce is new unless it keeps one for good.
  void OnRestart();

 private:
  void Replace();

  Mode mode_;
  std::uint32_t afterRequests_;
  std::uint32_t accepted_ = 0;
  std::uint64_t state_;
  std::string current_;
};

// Parses "keep", "rotate" or "after:N" (N >= 1).
bool ParseNonceMode(std::string_view text, NonceKeeper::Mode& mode, std::uint32_t& afterRequests);

}  // namespace devsim
