// Feeds arbitrary device text to the version gate. The first line is the minimum version of the
// build, the rest the version the device reports. The text sits in a heap block of exactly its
// size, so a read past it is caught by AddressSanitizer. Each number is read as far as the C
// library's strtoull reads it, and a "(NT" version always needs the transition image.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "app/version_gate.h"
#include "fuzz/fuzz_support.h"

namespace {

using vrx::fuzz::Check;

// ReadVersionNumber against the C library, over the text up to its first NUL.
void CheckNumberReader(std::string_view text) {
  std::size_t consumed = 0;
  const uint32_t value = vrx::app::ReadVersionNumber(text, consumed);
  Check(consumed <= text.size());

  const std::string terminated(text.substr(0, text.find('\0')));
  char* end = nullptr;
  errno = 0;
  const unsigned long long reference = std::strtoull(terminated.c_str(), &end, 0);
  const std::size_t referenceConsumed = static_cast<std::size_t>(end - terminated.c_str());
  Check(consumed == referenceConsumed);
  // Without a minus sign both read the same magnitude; ours stops at 32 bits.
  if (consumed != 0 && terminated.substr(0, consumed).find('-') == std::string::npos)
    Check(value == (reference > UINT32_MAX ? UINT32_MAX : reference));
  if (consumed == 0)
    Check(value == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto copy = std::make_unique<char[]>(size);
  if (size != 0)
    std::memcpy(copy.get(), data, size);
  const std::string_view text(copy.get(), size);
  const std::size_t newline = text.find('\n');
  const std::string_view minimum = newline == std::string_view::npos ? "" : text.substr(0, newline);
  const std::string_view device =
      newline == std::string_view::npos ? text : text.substr(newline + 1);

  CheckNumberReader(device);
  vrx::app::VersionValue(device);
  const vrx::UpgradePhaseValue phase = vrx::app::DecideUpgradePhase(device, minimum);
  if (device.find("(NT") != std::string_view::npos)
    Check(phase == vrx::UpgradePhaseValue::Transition);
  return 0;
}
