#pragma once
// HTTP Digest access authentication (RFC 2617), client side: reading a challenge into the
// single authentication record and writing the Authorization header line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "auth/md5.h"
#include "core/pseudo_random.h"
#include "core/records.h"

namespace vrx::auth {

// The longest header BuildDigestAuthorization can write, CR LF included (NUL not included).
inline constexpr std::size_t kMaxAuthorizationLength = 824;

// A challenge as the device sent it, before anything of it is stored. algorithm and qop may be
// quoted or bare tokens; of a qop list, `qop` keeps auth when offered, else the first token.
// An absent parameter gives an empty text.
struct DigestChallenge {
  std::optional<std::string> realm;
  std::optional<std::string> nonce;
  std::string algorithm;
  std::string qop;
  std::string opaque;

  // Only a challenge with a realm and a nonce can be answered.
  bool Usable() const { return realm.has_value() && nonce.has_value(); }
  bool operator==(const DigestChallenge&) const = default;
};

// Reads the challenge in `text`, which runs from the "WWW-Authenticate:" header name to the end
// of the response (later header lines and the body are searched too).
DigestChallenge ReadDigestChallenge(const char* text);

// Stores `challenge` into `state`: the realm whenever there is one; with a nonce too, the rest
// (a changed nonce starts the nonce count afresh) and a new client nonce from `random`.
// Returns 0 when the challenge was usable, 1 otherwise.
int32_t StoreDigestChallenge(const DigestChallenge& challenge, DigestAuthState& state,
                             PseudoRandom& random);

// ReadDigestChallenge, then StoreDigestChallenge.
int32_t ParseDigestChallenge(const char* text, DigestAuthState& state, PseudoRandom& random);

// Writes the whole "Authorization: Digest ..." line with its CR LF and a NUL at `out`, which
// holds `capacity` bytes (at least kMaxAuthorizationLength + 1 for every possible record).
// Returns the number of characters written, the NUL not counted. Does not change `state`.
int BuildDigestAuthorization(const DigestAuthState& state, char* out, std::size_t capacity);

void DigestCalcHA1(const char* algorithm, const char* userName, const char* realm,
                   const char* password, const char* nonce, const char* cnonce, HASHHEX sessionKey);

// Unlike the RFC 2617 sample, `entityBody` is the body itself; it is hashed here.
void DigestCalcResponse(const HASHHEX ha1, const char* nonce, const char* nonceCount,
                        const char* cnonce, const char* qop, const char* method,
                        const char* digestUri, const char* entityBody, HASHHEX response);

void ComputeDigestResponse(const char* nonce, const char* cnonce, const char* userName,
                           const char* realm, const char* password, const char* algorithm,
                           const char* nonceCount, const char* method, const char* qop,
                           const char* digestUri, const char* entityBody, HASHHEX response);

}  // namespace vrx::auth
