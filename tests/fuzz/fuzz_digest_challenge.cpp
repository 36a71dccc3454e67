// Feeds arbitrary response text to the challenge reader, then writes the header from whatever
// it stored into a buffer of exactly the documented size, so that any write past a field or
// past the header limit is caught by AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "auth/digest.h"
#include "core/bounded_copy.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes a NUL-terminated text, as the HTTP client hands it over.
  auto text = vrx::fuzz::TerminatedText(data, size);

  vrx::PseudoRandom random;
  random.Seed(static_cast<uint32_t>(size));
  vrx::DigestAuthState state;
  // Credentials and URI at their full length, so the header reaches its longest form.
  vrx::CopyBounded(state.username, std::string_view(text.get(), strnlen(text.get(), 200)));
  vrx::CopyBounded(state.password, "password");
  vrx::CopyBounded(state.uri, std::string_view(text.get(), strnlen(text.get(), 200)));
  state.nonceCount = 1;

  if (vrx::auth::ParseDigestChallenge(text.get(), state, random) != 0)
    return 0;

  const std::size_t capacity = vrx::auth::kMaxAuthorizationLength + 1;
  auto out = std::make_unique<char[]>(capacity);
  int n = vrx::auth::BuildDigestAuthorization(state, out.get(), capacity);
  if (n <= 0 || static_cast<std::size_t>(n) > vrx::auth::kMaxAuthorizationLength ||
      std::strlen(out.get()) != static_cast<std::size_t>(n) ||
      std::memcmp(out.get() + n - 2, "\r\n", 2) != 0) {
    std::abort();
  }
  return 0;
}
