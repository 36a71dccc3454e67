// Feeds arbitrary response text to the response classifier, which hands 401 challenges to the
// Digest reader, then scrapes it as HttpGet does. Every code must be one of the five, and every
// field of the records must stay NUL-terminated inside its capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/bounded_copy.h"
#include "fuzz/fuzz_support.h"
#include "http/response_text.h"

namespace {

template <std::size_t N>
void CheckTerminated(const char (&field)[N]) {
  if (strnlen(field, N) >= N)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The received text, NUL-terminated as HttpGet leaves it.
  auto text = vrx::fuzz::TerminatedText(data, size);

  vrx::DigestAuthState state;
  vrx::PseudoRandom random;
  const auto code = vrx::http::ClassifyHttpResponse(text.get(), state, random);
  if (code < vrx::http::HttpClass::NotHttp11 || code > vrx::http::HttpClass::Other)
    std::abort();
  CheckTerminated(state.realm);
  CheckTerminated(state.nonce);
  CheckTerminated(state.lastNonce);
  CheckTerminated(state.cnonce);
  CheckTerminated(state.qop);
  CheckTerminated(state.algorithm);
  CheckTerminated(state.opaque);

  vrx::DeviceInfo info;
  for (const char* label : {"Product Name:", "MAC Address:", "Software Version:",
                            "Hardware Version:", "Serial Number:"}) {
    vrx::http::ExtractLabeledValue(text.get(), label, info.productName, 127);
    CheckTerminated(info.productName);
  }
  return 0;
}
