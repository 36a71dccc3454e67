/*
 * Sorts a response by its status line and pulls labelled values out of its page by plain text
 * search. Both functions scan NUL-terminated text in place, and only a 401 reaches the Digest
 * parser with the caller's record.
 */
#include "http/response_text.h"

#include <cstring>
#include <string_view>

#include "auth/digest.h"
#include "core/bounded_copy.h"

namespace vrx::http {

HttpClass ClassifyHttpResponse(const char* text, DigestAuthState& state, PseudoRandom& random) {
  static constexpr char kVersion[] = "HTTP/1.1";
  constexpr std::size_t kVersionLength = sizeof kVersion - 1;
  if (std::strncmp(text, kVersion, kVersionLength) != 0)
    return HttpClass::NotHttp11;

  const char* p = text + kVersionLength;
  // Stepping over the separator without this check could pass the NUL and read beyond the text.
  if (*p == '\0')
    return HttpClass::NoStatus;
  ++p;  // the separator after the version, whatever it is
  while (*p == ' ' || *p == '\t')
    ++p;
  if (*p == '\0')
    return HttpClass::NoStatus;

  if (std::strncmp(p, "200", 3) == 0)
    return HttpClass::Ok;
  if (std::strncmp(p, "401", 3) != 0)
    return HttpClass::Other;

  const char* challenge = std::strstr(p, "WWW-Authenticate:");
  if (challenge == nullptr)
    return HttpClass::Other;
  // A non-zero parser result turns the 401 into Other, just as a missing header does.
  return auth::ParseDigestChallenge(challenge, state, random) == 0 ? HttpClass::Challenge
                                                                   : HttpClass::Other;
}

char* ExtractLabeledValue(const char* text, const char* label, char* field, int limit) {
  const char* p = std::strstr(text, label);
  if (p == nullptr)
    return nullptr;
  // Pass every tag that follows the label: the value starts after a '>' not followed by '<'.
  do {
    p = std::strchr(p, '>');
    if (p == nullptr)
      return nullptr;
    ++p;
  } while (*p == '<');

  // The scan also stops at the NUL, so a value with no tag after it runs to the end of the text.
  std::size_t length = std::strcspn(p, "<");
  std::size_t capacity = limit < 0 ? 0 : static_cast<std::size_t>(limit) + 1;
  CopyBounded(field, capacity, std::string_view(p, length));
  return field;
}

}  // namespace vrx::http
