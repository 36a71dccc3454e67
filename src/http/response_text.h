#pragma once
// What a response says, read from its text: its class by the status line (and, for a 401, the
// Digest challenge), and the status page's labelled values.

#include "core/pseudo_random.h"
#include "core/records.h"

namespace vrx::http {

enum class HttpClass {
  NotHttp11,  // the text does not begin with "HTTP/1.1"
  NoStatus,   // nothing but blanks and tabs after the version
  Ok,         // status 200
  Challenge,  // status 401 with a usable challenge, now parsed into the Digest record
  Other,      // any other status, or a 401 without a usable challenge
};

HttpClass ClassifyHttpResponse(const char* text, DigestAuthState& state, PseudoRandom& random);

// Copies the value after `label` (past the tags that follow it) into `field`, at most `limit`
// characters and a NUL; returns `field`, or null with `field` untouched.
char* ExtractLabeledValue(const char* text, const char* label, char* field, int limit);

}  // namespace vrx::http
