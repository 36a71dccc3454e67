// Feeds arbitrary text to the reader of the address the user types. The text sits in a heap block
// of exactly its size plus the NUL, so a read past it is caught by AddressSanitizer. An accepted
// address must read back the same from its own dotted form; a refused one leaves 0.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "ui/ip_address.h"

using vrx::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = vrx::fuzz::TerminatedText(data, size);

  vrx::Ipv4Address address = 0xDEADBEEF;
  const int result = vrx::ui::ParseIpAddress(text.get(), &address);
  Check(result >= vrx::ui::kIpAccepted && result <= vrx::ui::kIpBadCharacter);
  if (result != vrx::ui::kIpAccepted) {
    Check(address == 0);
    return 0;
  }
  const std::size_t length = std::strlen(text.get());
  Check(length >= 7 && length <= 15);

  char dotted[16];
  std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFFu,
                (address >> 8) & 0xFFu, address & 0xFFu);
  vrx::Ipv4Address again = 0;
  Check(vrx::ui::ParseIpAddress(dotted, &again) == vrx::ui::kIpAccepted);
  Check(again == address);
  return 0;
}
