// What every build shares of the history's reading: the words of a device's last step, MACs.
#include "journal/history.h"

#include <cctype>

namespace vrx::journal {

// Separators are dropped wherever they stand, and what counts is that 12 digits remain:
// "00:1A.2b-3C4D 5e" gives "001a2b3c4d5e", while 11 digits or a letter past f gives an empty
// string.
std::string NormalizedMac(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == ':' || c == '-' || c == '.' || c == ' ')
      continue;
    // The cast matters: a char with a negative value passed to isxdigit or tolower is undefined
    // behaviour.
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return "";
    digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digits.size() == 12 ? digits : "";
}

std::string LastStepInWords(const DeviceEntry& device) {
  // A result outranks what the earlier steps said, so bytes and checks are left out once there is
  // one.
  if (!device.result.empty()) {
    std::string words = device.result;
    if (!device.reason.empty())
      words += ": " + device.reason;
    return words;
  }
  if (!device.lastStep)
    return "not queried";
  if (!device.asked) {
    switch (*device.lastStep) {
      case Step::Queried:
        return "queried, not asked";
      case Step::Verdict:
        return "verdict " + (device.verdict.empty() ? std::string("given") : device.verdict) +
               ", not asked";
      default:
        return "re-read, not asked";
    }
  }
  std::string words = "asked";
  if (device.transferEnded) {
    words += ", took " + std::to_string(device.bytes) + " bytes";
    if (!device.lastBlockAcknowledged)
      words += " (last block not acknowledged)";
  } else if (device.transferStarted) {
    words += ", transfer started";
  } else {
    words += ", no transfer";
  }
  if (device.checked) {
    words += ", checked: runs " + (device.versionAfter.empty() ? "?" : device.versionAfter);
    // An empty optional does not equal false, so a unit that could not be compared adds nothing
    // here.
    if (device.sameUnit == false)
      words += ", another unit";
    return words + ", no result";
  }
  return words + ", not checked: state unknown";
}

}  // namespace vrx::journal
